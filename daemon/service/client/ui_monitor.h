// The UI monitor: watches the UI process (client flavour) or the secure browser (browser
// flavour) and logs the user out when it disappears; the client flavour then ends the service.
// Also the UI process waiter as the control API starts it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "daemon/service/tunnel/dns_steering.h"

namespace brim::client {

inline constexpr std::string_view kBrowserProcessName = "BrimBrowser.exe";
inline constexpr std::chrono::milliseconds kClientPollPeriod{2000};
inline constexpr std::chrono::milliseconds kClientExitGrace{2000};
inline constexpr std::chrono::milliseconds kBrowserPollPeriod{1000};

struct MonitorHooks {
  // Scaled sleep; false when stop came first.
  std::function<bool(std::chrono::milliseconds, const std::stop_token&)> sleep;
  std::function<void(int)> exit;  // ends the process
};

// Real sleeper (through the timing helper) and process exit.
MonitorHooks DefaultMonitorHooks();

// The client loop in the "client" flavour, the browser loop otherwise. Returns only when `stop`
// is requested (or, with an exit hook that returns, after the client loop's exit).
void monitorUIState(const std::stop_token& stop = {},
                    const MonitorHooks& hooks = DefaultMonitorHooks());

// Polls every 2 s for `process_name` (the clientProcessName option). Once the UI has been seen,
// its disappearance sets Logout, waits 2 s and exits with code 0. A poll whose listing could not
// be taken changes nothing.
void monitorClientUIState(const std::string& process_name, const std::stop_token& stop,
                          const MonitorHooks& hooks);

// Polls every 1 s for the secure browser; its disappearance sets Logout, the service goes on.
void monitorBorwserUIState(const std::stop_token& stop, const MonitorHooks& hooks);

// WaitForClientProcessByPid wired to the core's DNS steering and the OS version: what the control
// API's SetClientServiceOption starts for the UI's process id. Returns early only when `stop` is
// requested (the service stops).
void WaitForClientProcess(tunnel::DnsSteering& steering, int pid, const std::stop_token& stop);

}  // namespace brim::client
