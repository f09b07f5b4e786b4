#include "daemon/service/common/utils/process_waiter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/state/state.h"
#include "platform/host.h"

namespace brim::utils {

void EndProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

ProcessWaiterHooks DefaultProcessWaiterHooks() {
  ProcessWaiterHooks hooks;
  hooks.sleep = timing::SleepUnlessStopped;
  hooks.exit = [](int code) { EndProcess(code); };
  return hooks;
}

void WaitForClientProcessByPid(int pid, const ProcessWaiterHooks& hooks,
                               const std::stop_token& stop) {
  auto* runner = platform::Current().process;
  if (runner != nullptr) {
    platform::Command command;
    command.program = "powershell.exe";
    command.args = {"Wait-Process", "-Id", std::to_string(pid)};
    (void)runner->Run(command);
    // Wait-Process also returns when it could not run at all (no PowerShell on the Linux host,
    // a failed start); the process itself has the last word. An answer we cannot get counts as
    // still running: ending the service on a guess would cut the user's session.
    while (true) {
      auto alive = runner->IsAlive(pid);
      if (alive.ok() && !alive.value()) break;
      if (!hooks.sleep(kProcessWaitPoll, stop)) return;
    }
  }
  if (stop.stop_requested()) return;

  const std::string version = hooks.os_version ? hooks.os_version() : std::string();
  if (version != "7") {
    if (hooks.remove_dns_rule) hooks.remove_dns_rule();
  } else if (state::InterfaceDnsModified.Value()) {
    if (hooks.revert_interface_dns_info) hooks.revert_interface_dns_info();
  }
  logger::Warn("Client process ", pid, " exit, stop windows service~");
  state::LoginState.Update(state::UserLoginState::Logout);
  if (!hooks.sleep(std::chrono::seconds(1), stop)) return;
  hooks.exit(0);
}

}  // namespace brim::utils
