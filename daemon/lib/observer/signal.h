// One-shot signal: set once, stays set; any number of waiters and callbacks see it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/address_wait.h"

namespace brim::observer {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  bool IsSet() const { return (word_.load(std::memory_order_acquire) & kSet) != 0; }

  void Wait() {
    if (Spin()) return;
    uint32_t seen = word_.fetch_or(kSleepers, std::memory_order_acq_rel) | kSleepers;
    while ((seen & kSet) == 0) {
      platform::WaitWhileEqual(word_, seen);
      seen = word_.load(std::memory_order_acquire);
    }
  }

  // True when set within `timeout`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    if (IsSet()) return true;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
    uint32_t seen = word_.fetch_or(kSleepers, std::memory_order_acq_rel) | kSleepers;
    while ((seen & kSet) == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      platform::WaitWhileEqual(word_, seen, left);
      seen = word_.load(std::memory_order_acquire);
    }
    return true;
  }

  // Runs `callback` once the signal is set: at once (on this task) when it already is,
  // otherwise on the task that sets it. This is how it is waited on together with other events.
  void OnSet(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if ((word_.fetch_or(kCallbacks, std::memory_order_acq_rel) & kSet) == 0) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  // The writer pays for sleepers and callbacks only when there are any: one wake reaches every
  // sleeper, and the callbacks' lock is taken only when a callback was registered.
  void Set() {
    const uint32_t before = word_.fetch_or(kSet, std::memory_order_acq_rel);
    if ((before & kSet) != 0) return;
    if ((before & kSleepers) != 0) platform::WakeAll(word_);
    if ((before & kCallbacks) == 0) return;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
  }

 private:
  static constexpr uint32_t kSet = 1;
  static constexpr uint32_t kSleepers = 2;   // someone sleeps, or is about to, on the word
  static constexpr uint32_t kCallbacks = 4;  // `callbacks_` may hold some

  // A follower that keeps up finds the next value within a few microseconds while updates come
  // fast; looking again for that long spares both sides a sleep and a wake. Yielding lets the
  // writer run where processors are few.
  bool Spin() const {
    for (int i = 0; i < kPauses; ++i) {
      if (IsSet()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (int i = 0; i < kYields; ++i) {
      if (IsSet()) return true;
      std::this_thread::yield();
    }
    return IsSet();
  }
  static constexpr int kPauses = 64;
  static constexpr int kYields = 8;

  std::atomic<uint32_t> word_{0};
  std::mutex mutex_;  // guards `callbacks_`
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace brim::observer
