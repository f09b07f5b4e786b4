// Every fixed wait of the system goes through here, so whole-process tests can shrink them
// with BRIM_TIME_SCALE (a divisor, read once; default 1), and unit tests can move time by hand
// through a Clock of their own.
#pragma once

#include <chrono>
#include <stop_token>

namespace brim::timing {

// The divisor in force (>= 1).
double Scale();

// `duration` divided by the scale, at least one millisecond when `duration` is positive.
std::chrono::milliseconds Scaled(std::chrono::milliseconds duration);

// Sleeps for the scaled duration.
void Sleep(std::chrono::milliseconds duration);

// Sleeps for the scaled duration unless stop is requested first; false when stopped.
bool SleepUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop);

// Where a component's fixed waits go: the real clock in the service, a clock the test moves in
// unit tests. Shared by the tasks that wait on it, so both calls are safe from any thread.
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
};

// The machine's steady clock; its waits are scaled (SleepUnlessStopped), its Now() is not.
Clock& RealClock();

}  // namespace brim::timing
