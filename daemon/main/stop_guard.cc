/*
 * Runs one background thread that waits out a time limit and then reports, flushes and exits
 * through the callbacks in its options. Arm starts it, TunnelStopped cuts its second wait short,
 * and destruction cancels it during either wait. The thread's own stop token means "cancelled";
 * the shared tunnel_stopped_ token means the tunnel has ended.
 */
#include "daemon/main/stop_guard.h"

#include <condition_variable>
#include <string>
#include <utility>

#include "daemon/logger/logger.h"

namespace brim::main {

namespace {

class Unscaled final : public timing::Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::chrono::milliseconds duration, const std::stop_token& stop) override {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting until the
    // timeout or a stop.
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
  }
  // The guard only waits; a clock that keeps no timers says so.
  Result<timing::Timer> After(std::chrono::milliseconds, std::function<void()>) override {
    return MakeError("the stop guard's clock keeps no timers");
  }
};

}  // namespace

StopGuard::StopGuard(Options options) : options_(std::move(options)) {}

StopGuard::~StopGuard() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  // Requested before the tunnel signal, so a guard woken from its tunnel wait already sees the
  // cancellation and returns instead of ending the process.
  thread.request_stop();
  tunnel_stopped_.request_stop();  // wakes a wait for the tunnel too
  thread.join();
}

void StopGuard::Arm() {
  std::lock_guard lock(mutex_);
  // A finished thread stays joinable until joined, so a second Arm cannot restart the time.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](const std::stop_token& ended) { Guard(ended); });
}

void StopGuard::TunnelStopped() { tunnel_stopped_.request_stop(); }

void StopGuard::Guard(const std::stop_token& ended) {
  if (!options_.clock->Sleep(options_.fire_after, ended)) return;
  logger::Error("The service's stop did not end in time: the process ends now.");
  const std::stop_token tunnel = tunnel_stopped_.get_token();
  if (!tunnel.stop_requested()) {
    (void)options_.clock->Sleep(options_.tunnel_grace, tunnel);
    if (ended.stop_requested()) return;
    if (!tunnel.stop_requested()) {
      logger::Error(
          "The tunnel's stop has not returned: the watchdog script ends the tunnel executable.");
    }
  }
  if (ended.stop_requested()) return;
  if (options_.report_stopped) options_.report_stopped();
  if (options_.flush) options_.flush();
  if (options_.exit) options_.exit(options_.exit_code);
}

timing::Clock& UnscaledClock() {
  static Unscaled clock;
  return clock;
}

}  // namespace brim::main
