// Observable property: a chain of immutable states. Every update reaches every stream, in order;
// the writer never waits for observers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include "daemon/lib/observer/signal.h"

namespace brim::observer {

namespace detail {

template <typename T>
struct State;

// Owning handle of a state. States count their owners themselves (streams, the property, the
// previous state and signal handles) so that releasing a long chain can be a loop: the owner
// that drops the last reference of a state, and only that one, goes on to its next state.
template <typename T>
class StateRef {
 public:
  StateRef() = default;
  // A new state holding `value`, owned by the handle returned.
  static StateRef New(T value) { return StateRef(new State<T>(std::move(value))); }
  StateRef(const StateRef& other) noexcept : state_(other.state_) {
    if (state_ != nullptr) state_->owners.fetch_add(1, std::memory_order_relaxed);
  }
  StateRef(StateRef&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  StateRef& operator=(StateRef other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~StateRef() { Release(std::exchange(state_, nullptr)); }

  State<T>* operator->() const { return state_; }

 private:
  explicit StateRef(State<T>* adopted) : state_(adopted) {}

  // The acquire half of the decrement orders every other owner's writes (a state's `next`
  // among them) before the deletion and the read of `next` here.
  static void Release(State<T>* state) {
    while (state != nullptr && state->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      State<T>* next = std::exchange(state->next.state_, nullptr);
      delete state;
      state = next;
    }
  }

  State<T>* state_ = nullptr;
};

template <typename T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const T value;
  StateRef<T> next;  // written once, before `done` is set
  Signal done;
  std::atomic<long> owners{1};
};

}  // namespace detail

// A stream is one observer's position in the chain. Used by one task at a time.
template <typename T>
class Stream {
 public:
  explicit Stream(detail::StateRef<T> position) : position_(std::move(position)) {}

  // The value at the stream's position. Never blocks.
  const T& Value() const { return position_->value; }

  // The one-shot signal of the position: set as soon as a later value exists.
  // The handle keeps the state alive, so the signal outlives a stream that moves on.
  std::shared_ptr<Signal> Changes() const {
    return std::shared_ptr<Signal>(&position_->done, [keep = position_](Signal*) {});
  }

  bool HasNext() const { return position_->done.IsSet(); }

  // Moves one state forward. Without a later value it waits for one, like WaitNext.
  T Next() { return WaitNext(); }

  T WaitNext() {
    position_->done.Wait();
    position_ = position_->next;
    return position_->value;
  }

  // Waits at most `timeout` for a later value; moves forward and returns it if one came.
  template <typename Rep, typename Period>
  std::optional<T> WaitNextFor(std::chrono::duration<Rep, Period> timeout) {
    if (!position_->done.WaitFor(timeout)) return std::nullopt;
    position_ = position_->next;
    return position_->value;
  }

  // The following value without moving. Without a later value it waits for one.
  T Peek() const {
    position_->done.Wait();
    return position_->next->value;
  }

  Stream Clone() const { return Stream(position_); }

 private:
  detail::StateRef<T> position_;
};

// The next value of `stream`, waiting for it; nullopt once stop is requested first.
template <typename T>
std::optional<T> NextUnlessStopped(Stream<T>& stream, const std::stop_token& stop) {
  if (!stream.HasNext()) {
    struct Waker {
      std::mutex mutex;
      std::condition_variable_any cv;
      bool woken = false;
    };
    auto waker = std::make_shared<Waker>();
    stream.Changes()->OnSet([waker] {
      {
        std::lock_guard lock(waker->mutex);
        waker->woken = true;
      }
      waker->cv.notify_all();
    });
    std::unique_lock lock(waker->mutex);
    if (!waker->cv.wait(lock, stop, [&] { return waker->woken; })) return std::nullopt;
  }
  return stream.WaitNext();
}

template <typename T>
class Property {
 public:
  explicit Property(T initial) : current_(detail::StateRef<T>::New(std::move(initial))) {}
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  T Value() const {
    std::shared_lock lock(mutex_);
    return current_->value;
  }

  void Update(T value) {
    auto fresh = detail::StateRef<T>::New(std::move(value));
    std::unique_lock lock(mutex_);
    auto previous = std::move(current_);
    previous->next = fresh;
    current_ = std::move(fresh);
    lock.unlock();
    // `next` is in place before observers are woken; waking outside the lock keeps callbacks
    // free to read the property.
    previous->done.Set();
  }

  Stream<T> Observe() const {
    std::shared_lock lock(mutex_);
    return Stream<T>(current_);
  }

 private:
  mutable std::shared_mutex mutex_;
  detail::StateRef<T> current_;
};

template <typename T>
std::unique_ptr<Property<T>> NewProperty(T initial) {
  return std::make_unique<Property<T>>(std::move(initial));
}

}  // namespace brim::observer
