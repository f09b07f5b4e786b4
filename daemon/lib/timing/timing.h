// Every fixed wait of the system goes through here, so whole-process tests can shrink them
// with BRIM_TIME_SCALE (a divisor, read once; default 1), and unit tests can move time by hand
// through a Clock of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <vector>

#include "platform/result.h"

namespace brim::timing {

// The divisor in force (>= 1).
double Scale();

// `duration` divided by the scale, at least one millisecond when `duration` is positive.
std::chrono::milliseconds Scaled(std::chrono::milliseconds duration);

// Sleeps for the scaled duration.
void Sleep(std::chrono::milliseconds duration);

// Sleeps for the scaled duration unless stop is requested first; false when stopped.
bool SleepUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop);

// One callback due at a time on a clock, owned by its handle. Cancel() or the destructor makes
// sure the callback will not run and is not running any more (a run under way is waited for,
// unless it is the caller itself), so whatever it uses may go right after.
class Timer {
 public:
  // What the handle and the clock share.
  struct Shared;

  Timer() = default;
  explicit Timer(std::shared_ptr<Shared> shared);
  ~Timer();
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;  // cancels the timer it held
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True when the callback had not run and now never will.
  bool Cancel();

 private:
  std::shared_ptr<Shared> shared_;
};

// The timers a clock holds, earliest first (equal deadlines in the order they were set). Not
// locked: the clock keeps it under its own lock and fires the timers it takes without it.
class TimerList {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A pending timer running `callback` at `due`, and its handle.
  Timer Add(TimePoint due, std::function<void()> callback);
  // Removes and returns the earliest timer due at or before `now` (its deadline in `due` when
  // given); null when there is none.
  std::shared_ptr<Timer::Shared> TakeDue(TimePoint now, TimePoint* due = nullptr);
  // The earliest deadline of a timer still pending; false when there is none.
  bool NextDue(TimePoint& due);
  // Timers still pending (neither run nor cancelled), and their deadlines, earliest first.
  std::size_t Pending();
  std::vector<TimePoint> PendingDeadlines();

  // Runs a timer's callback on the calling thread unless it was cancelled.
  static void Fire(const std::shared_ptr<Timer::Shared>& timer);

 private:
  void DropEnded();
  std::multimap<TimePoint, std::shared_ptr<Timer::Shared>> timers_;
};

// Where a component's fixed waits go: the real clock in the service, a clock the test moves in
// unit tests. Shared by the tasks that wait on it, so every call is safe from any thread.
class Clock {
 public:
  Clock() = default;
  virtual ~Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits until `duration` has passed on this clock unless `stop` is requested first; false
  // when stopped.
  virtual bool Sleep(std::chrono::milliseconds duration, const std::stop_token& stop) = 0;
  // Runs `callback` once `delay` has passed on this clock, on a thread of the clock's (keep it
  // short: later timers wait for it), unless the handle cancels it first. An error when the
  // clock cannot keep timers (its thread could not be made).
  virtual Result<Timer> After(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
};

// The machine's steady clock; its waits and timers are scaled (Scaled), its Now() is not. Its
// timers run on one thread of its own, made at the first timer.
Clock& RealClock();

}  // namespace brim::timing
