// One-shot signal: set once, stays set; any number of waiters and callbacks see it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace brim::observer {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  bool IsSet() const { return fired_.load(std::memory_order_acquire); }

  void Wait() {
    if (IsSet()) return;
    std::unique_lock lock(mutex_);
    interest_.store(true);
    cv_.wait(lock, [this] { return fired_.load(); });
  }

  // True when set within `timeout`.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    if (IsSet()) return true;
    std::unique_lock lock(mutex_);
    interest_.store(true);
    return cv_.wait_for(lock, timeout, [this] { return fired_.load(); });
  }

  // Runs `callback` once the signal is set: at once (on this task) when it already is,
  // otherwise on the task that sets it. This is how it is waited on together with other events.
  void OnSet(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      interest_.store(true);
      if (!fired_.load()) {
        callbacks_.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  void Set() {
    // Dekker-style pairing with `interest_` (both sequentially consistent): either the setter sees
    // the interest and wakes under the lock, or the waiter sees the flag before sleeping. The
    // common case, nobody waiting, costs no lock and no wake-up.
    fired_.store(true);
    if (!interest_.load()) return;
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    for (auto& callback : callbacks) callback();
  }

 private:
  std::atomic<bool> fired_{false};
  std::atomic<bool> interest_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace brim::observer
