// The Windows service host: takes the host's single-instance lock, hands the process to the
// service dispatcher, whose start function starts the service core and whose stop function makes
// the stop request, ends the tunnel and stops the core, all before the service reports stopped.
#pragma once

#include <functional>

#include "daemon/service/client/core.h"

namespace brim::service {

// The exit code of an instance refused because another runs on the same host: like a control
// API port that cannot be bound, a resource another process holds, which a later start gets.
inline constexpr int kAnotherInstanceExitCode = 2;

// What the stop tells its caller on the way: `requested` first (main arms its last resort
// there), `tunnel_stopped` once the tunnel executable has been ended.
struct StopHooks {
  std::function<void()> requested;
  std::function<void()> tunnel_stopped;
};

// Logs "Starting windows client service ." and runs createWindowsService(); returns the
// process's exit code.
int StartService(client::ServiceCore& core, StopHooks hooks = {});

// Interactive session: returns 0 at once. Otherwise takes the single-instance lock, which the
// core keeps: when another instance holds it, logs why and returns kAnotherInstanceExitCode
// before anything is started. Then runs the dispatcher until the service has stopped and
// returns 0. An unknown session type ends the process with a fatal entry.
int createWindowsService(client::ServiceCore& core, StopHooks hooks = {});

void startServer(client::ServiceCore& core);
// The stop request, the tunnel's end, then the core's stop within what is left of the orderly
// stop's budget (counted from the request).
void stopServer(client::ServiceCore& core, const StopHooks& hooks = {});

}  // namespace brim::service
