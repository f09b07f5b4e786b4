/*
 * Shortens the program's waits by a divisor taken from the environment: both sleep functions pass
 * their duration through Scaled(), which divides by the value Scale() caches on first use, and the
 * real clock waits through SleepUnlessStopped().
 */
#include "daemon/lib/timing/timing.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace brim::timing {
namespace {

double ScaleFromEnvironment() {
  const char* text = std::getenv("BRIM_TIME_SCALE");  // NOLINT(concurrency-mt-unsafe): read once
  if (text == nullptr) return 1.0;
  try {
    double value = std::stod(text);
    // 0.5 or NaN fails this test and gives 1, so no wait is lengthened.
    return value >= 1.0 ? value : 1.0;
  } catch (...) {
    return 1.0;
  }
}

}  // namespace

double Scale() {
  static const double from_env = ScaleFromEnvironment();
  return from_env;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return duration;
  // At scale 10, 25 ms gives 2, and 5 ms gives 0, raised to 1 below.
  auto scaled = static_cast<long long>(static_cast<double>(duration.count()) / Scale());
  return std::chrono::milliseconds(scaled < 1 ? 1 : scaled);
}

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(Scaled(duration)); }

bool SleepUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // With a predicate that stays false, a spurious wake-up cannot end the wait early.
  cv.wait_for(lock, stop, Scaled(duration), [] { return false; });
  return !stop.stop_requested();
}

namespace {

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::chrono::milliseconds duration, const std::stop_token& stop) override {
    return SleepUnlessStopped(duration, stop);
  }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace brim::timing
