// The last resort behind the service's orderly stop: armed by the stop request, it ends the
// process if the process is still there when the stop's budget is nearly spent. It logs, waits
// a little for a tunnel stop still under way, tells the service manager the service has
// stopped, flushes the log and exits.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "daemon/lib/timing/timing.h"

namespace brim::main {

class StopGuard {
 public:
  struct Options {
    // From Arm to the exit when the orderly stop has not ended the process.
    std::chrono::milliseconds fire_after{4500};
    // How long a tunnel stop still running then is waited for.
    std::chrono::milliseconds tunnel_grace{300};
    // Not owned; must outlive the guard. The service's is UnscaledClock().
    timing::Clock* clock = nullptr;
    std::function<void()> report_stopped;
    std::function<void()> flush;
    std::function<void(int)> exit;  // std::_Exit in the service
    int exit_code = 0;
  };

  explicit StopGuard(Options options);
  // Ends an armed guard without firing (tests; the service exits without destroying it).
  ~StopGuard();
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

  // Starts the guard's time; later calls do nothing. Any thread.
  void Arm();
  // The tunnel executable has been ended. Any thread.
  void TunnelStopped();

 private:
  void Guard(const std::stop_token& ended);

  const Options options_;
  std::stop_source tunnel_stopped_;
  std::mutex mutex_;
  std::jthread thread_;  // under mutex_
};

// The machine's steady clock with its waits as given: the stop's budget is real time, whatever
// the time scale of the system's own waits.
timing::Clock& UnscaledClock();

}  // namespace brim::main
