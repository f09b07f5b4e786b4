// A clock that moves only when the test moves it. Code under test sleeps through Sleep() or sets
// timers with After(); the test waits until the expected sleepers are parked (or timers set) and
// then advances time. Timers fall due on the thread that moves the clock, earliest first, each
// at its own time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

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

  Result<timing::Timer> After(std::chrono::milliseconds delay,
                              std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    if (refuse_timers_) return MakeError("no timer thread: Resource temporarily unavailable", 11);
    timing::Timer timer = timers_.Add(At(now_ + delay), std::move(callback));
    changed_.notify_all();
    return timer;
  }

  // Moves the clock on by `duration`, running each timer that falls due on the way (also those
  // the timers set) at its own time.
  void Advance(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    const auto target = now_ + duration;
    timing::TimerList::TimePoint due_at;
    while (auto due = timers_.TakeDue(At(target), &due_at)) {
      now_ = std::max(
          now_, std::chrono::duration_cast<std::chrono::milliseconds>(due_at.time_since_epoch()));
      changed_.notify_all();
      lock.unlock();
      timing::TimerList::Fire(due);
      lock.lock();
    }
    now_ = target;
    changed_.notify_all();
  }

  // Timers set and neither run nor cancelled.
  std::size_t PendingTimers() {
    std::lock_guard lock(mutex_);
    return timers_.Pending();
  }

  // The deadlines of the pending timers, as times since the clock's start, earliest first.
  std::vector<std::chrono::milliseconds> TimerDeadlines() {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> deadlines;
    for (const auto& due : timers_.PendingDeadlines()) {
      deadlines.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(due.time_since_epoch()));
    }
    return deadlines;
  }

  // From now on After fails as a clock does that cannot make its timer thread.
  void RefuseTimers(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_timers_ = refuse;
  }

  // Waits (in real time, bounded) until exactly `count` timers are pending. (A cancel does not
  // tell the clock, so it looks again every millisecond.)
  bool WaitForTimers(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (timers_.Pending() != count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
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
  static timing::TimerList::TimePoint At(std::chrono::milliseconds since_epoch) {
    return timing::TimerList::TimePoint(since_epoch);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::size_t sleepers_ = 0;
  std::size_t woken_ = 0;  // sleeps that ended because their time came
  timing::TimerList timers_;
  bool refuse_timers_ = false;
};

// A clock whose waits pass at once (time jumps by each), for code whose waits a test only counts.
// Its timers fall due when a wait moves time past them, on the waiting thread.
class InstantClock final : public timing::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point(now_);
  }

  bool Sleep(std::chrono::milliseconds duration, const std::stop_token& stop) override {
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return false;
    now_ += duration;
    ++waits_;
    while (auto due = timers_.TakeDue(timing::TimerList::TimePoint(now_))) {
      lock.unlock();
      timing::TimerList::Fire(due);
      lock.lock();
    }
    return true;
  }

  Result<timing::Timer> After(std::chrono::milliseconds delay,
                              std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    return timers_.Add(timing::TimerList::TimePoint(now_ + delay), std::move(callback));
  }

  std::size_t Waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::size_t waits_ = 0;
  timing::TimerList timers_;
};

}  // namespace brim::testsupport
