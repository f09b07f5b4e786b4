// A clock that moves only when the test moves it. Code under test sleeps through Sleep(); the
// test waits until the expected number of sleepers is parked and then advances time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "daemon/lib/timing/timing.h"

namespace brim::testsupport {

class ManualClock final : public timing::Clock {
 public:
  // Starts at the steady clock's epoch and moves only by Advance/Step.
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(now_);
  }

  // Returns true once the clock has passed now + `duration`, false when `stop` comes first.
  bool Sleep(std::chrono::milliseconds duration, const std::stop_token& stop) override {
    // Registered before the lock is taken: a stop already requested runs the callback here.
    std::stop_callback wake(stop, [this] {
      std::lock_guard inner(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    const auto deadline = now_ + duration;
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= deadline || stop.stop_requested(); });
    --sleepers_;
    const bool reached = now_ >= deadline;
    if (reached) ++woken_;
    changed_.notify_all();
    return reached;
  }

  void Advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    changed_.notify_all();
  }

  // Waits (in real time, bounded) until at least `count` sleepers are parked.
  bool WaitForSleepers(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
  }

  // Advances one `step` at a time, `steps` times, each once `sleepers` are parked; false when a
  // step's sleepers never came.
  bool Step(std::chrono::milliseconds step, int steps, std::size_t sleepers = 1,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (int i = 0; i < steps; ++i) {
      if (!WaitForSleepers(sleepers, limit)) return false;
      std::unique_lock lock(mutex_);
      const std::size_t before = woken_;
      now_ += step;
      changed_.notify_all();
      // The woken sleepers leave before the next step counts them again.
      if (!changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return woken_ >= before + sleepers; })) {
        return false;
      }
    }
    return true;
  }

  std::size_t Sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::size_t sleepers_ = 0;
  std::size_t woken_ = 0;  // sleeps that ended because their time came
};

// A clock whose waits pass at once (time jumps by each), for code whose waits a test only counts.
class InstantClock final : public timing::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(now_);
  }

  bool Sleep(std::chrono::milliseconds duration, const std::stop_token& stop) override {
    std::lock_guard lock(mutex_);
    if (stop.stop_requested()) return false;
    now_ += duration;
    ++waits_;
    return true;
  }

  std::size_t Waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::size_t waits_ = 0;
};

}  // namespace brim::testsupport
