#include "daemon/service/client/ui_monitor.h"

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/process_waiter.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/state/state.h"
#include "daemon/service/tunnel/dns_steering.h"

namespace brim::client {

MonitorHooks DefaultMonitorHooks() {
  MonitorHooks hooks;
  hooks.sleep = timing::SleepUnlessStopped;
  hooks.exit = [](int code) { utils::EndProcess(code); };
  return hooks;
}

void monitorUIState(const std::stop_token& stop, const MonitorHooks& hooks) {
  if (constant::IsBrowserFlavour()) {
    monitorBorwserUIState(stop, hooks);
  } else {
    // The process name is read once here, so a later change of the option does not affect a
    // running loop.
    monitorClientUIState(state::Flags.Get().clientProcessName, stop, hooks);
  }
}

void monitorClientUIState(const std::string& process_name, const std::stop_token& stop,
                          const MonitorHooks& hooks) {
  // Stays true once set, so the first good poll without the process leads to the exit path.
  bool seen = false;
  while (!stop.stop_requested()) {
    // A listing that could not be taken says nothing about the UI.
    if (auto running = utils::IsProcessExist(process_name); running.ok()) {
      if (running.value()) {
        if (!seen) logger::Info("Pylon GUI Process is running!");
        seen = true;
      } else if (seen) {
        logger::Info("Pylon GUI Process is not running! Perform logout action.");
        state::LoginState.Update(state::UserLoginState::Logout);
        // Tasks that follow LoginState can still react to Logout during this pause. A stop that
        // arrives meanwhile returns without calling the exit hook.
        if (!hooks.sleep(kClientExitGrace, stop)) return;
        hooks.exit(0);
        return;
      }
    }
    if (!hooks.sleep(kClientPollPeriod, stop)) return;
  }
}

void monitorBorwserUIState(const std::stop_token& stop, const MonitorHooks& hooks) {
  bool was_running = false;
  while (!stop.stop_requested()) {
    if (auto running = utils::IsProcessExist(kBrowserProcessName); running.ok()) {
      if (running.value() && !was_running) {
        logger::Info("Brim Browser gui is running!");
      } else if (!running.value() && was_running) {
        logger::Info("Brim Browser is not running! Perform logout action.");
        state::LoginState.Update(state::UserLoginState::Logout);
      }
      // Updated only after a good listing, so a browser that vanishes during failed polls is still
      // noticed at the next good one.
      was_running = running.value();
    }
    if (!hooks.sleep(kBrowserPollPeriod, stop)) return;
  }
}

void WaitForClientProcess(tunnel::DnsSteering& steering, int pid, const std::stop_token& stop) {
  utils::ProcessWaiterHooks hooks = utils::DefaultProcessWaiterHooks();
  hooks.os_version = machineid::GetOSVersion;
  hooks.remove_dns_rule = [&steering] { steering.RemoveDNSRule(); };
  hooks.revert_interface_dns_info = [&steering] { steering.RevertInterfaceDNSInfo(); };
  utils::WaitForClientProcessByPid(pid, hooks, stop);
}

}  // namespace brim::client
