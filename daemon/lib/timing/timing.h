// Every fixed wait of the system goes through here, so whole-process tests can shrink them
// with BRIM_TIME_SCALE (a divisor, read once; default 1).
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

// For tests: replaces the scale (0 or less restores the environment's value).
void SetScaleForTesting(double scale);

}  // namespace brim::timing
