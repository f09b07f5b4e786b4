// The UI process waiter: when the process the UI handed over ends, the core service undoes its
// name-resolution steering and ends.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

namespace brim::utils {

// Ends this process at once with `code`. Other tasks are still running, so no static object is
// destroyed under them; the log has written every line through already.
[[noreturn]] void EndProcess(int code);

struct ProcessWaiterHooks {
  // The tunnel package's steering lives above this one, so the caller hands it in.
  std::function<std::string()> os_version;          // GetOSVersion: "7", "10", ...
  std::function<void()> remove_dns_rule;            // RemoveDNSRule
  std::function<void()> revert_interface_dns_info;  // RevertInterfaceDNSInfo
  // Scaled sleep; false when stop came first.
  std::function<bool(std::chrono::milliseconds, const std::stop_token&)> sleep;
  std::function<void(int)> exit;  // EndProcess
};

// Real sleeper and exit; the DNS functions stay empty.
ProcessWaiterHooks DefaultProcessWaiterHooks();

// How often the waiter looks again whether the process is still there.
inline constexpr std::chrono::milliseconds kProcessWaitPoll{500};

// Waits for process `pid` to end, restores DNS by Windows version, logs, sets the login state to
// Logout, waits 1 s and exits with code 0. Returns only when `stop` is requested first (tests).
void WaitForClientProcessByPid(int pid, const ProcessWaiterHooks& hooks,
                               const std::stop_token& stop = {});

}  // namespace brim::utils
