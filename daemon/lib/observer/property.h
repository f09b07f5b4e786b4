// Observable property: a chain of immutable states. Every update reaches every stream, in order;
// the writer never waits for observers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "daemon/lib/observer/signal.h"

namespace brim::observer {

namespace detail {

template <typename T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Unlinks the chain iteratively: a stream that dropped far behind must not release thousands
  // of states by recursion.
  ~State() {
    auto node = std::move(next);
    while (node && node.use_count() == 1) {
      auto after = std::move(node->next);
      node = std::move(after);
    }
  }

  const T value;
  std::shared_ptr<State> next;  // written once, before `done` is set
  Signal done;
};

}  // namespace detail

// A stream is one observer's position in the chain. Used by one task at a time.
template <typename T>
class Stream {
 public:
  using StatePtr = std::shared_ptr<detail::State<T>>;

  explicit Stream(StatePtr position) : position_(std::move(position)) {}

  // The value at the stream's position. Never blocks.
  const T& Value() const { return position_->value; }

  // The one-shot signal of the position: set as soon as a later value exists.
  std::shared_ptr<Signal> Changes() const {
    return std::shared_ptr<Signal>(position_, &position_->done);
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
  StatePtr position_;
};

template <typename T>
class Property {
 public:
  explicit Property(T initial) : current_(std::make_shared<detail::State<T>>(std::move(initial))) {}
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  T Value() const {
    std::shared_lock lock(mutex_);
    return current_->value;
  }

  void Update(T value) {
    auto fresh = std::make_shared<detail::State<T>>(std::move(value));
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
  std::shared_ptr<detail::State<T>> current_;
};

template <typename T>
std::unique_ptr<Property<T>> NewProperty(T initial) {
  return std::make_unique<Property<T>>(std::move(initial));
}

}  // namespace brim::observer
