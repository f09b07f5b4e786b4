#include "daemon/service/client/start.h"

#include <string>
#include <thread>
#include <utility>

#include "daemon/constant/constant.h"
#include "daemon/logger/logger.h"
#include "daemon/service/scheduler/scheduler.h"

namespace brim::client {

namespace {

// A task that runs by itself from now on; the process ends by exit, never by joining it.
template <typename F>
void Go(F&& task) {
  std::thread(std::forward<F>(task)).detach();
}

}  // namespace

void StartClientService(const std::function<void()>& serve) {
  logger::Warn("FLag Client Type is -> ", constant::FlagClientType());
  appInit();
  if (serve) serve();
}

void appInit() {
  // 1: StopTunnelProcess (tunnel supervision), once.
  // 2: PlatformInit (watchdog and clean-up scripts), once.
  // 3: ParseEncryptedRule (baseline rule set), once.
  // 4: WatchUserState, forever.
  // 5: WatchUserToken, forever.
  // 6: WatchMgmChannelState, forever.
  // 7: monitorUIState, forever.
  // 8: WatchVPNState, forever.
  // 9: SetupCommonOvpnConfig on state::OvpnConfig, once.
  // 10: RefreshOutBoundIp, once.
  // 11: job RefreshOutBoundIp every 30 s.
  // 12: RefreshPing, once.
  // 13: RefreshDeviceInfo, once.
  // 14: job RefreshDeviceInfo every 30 s.
  // 15: job RefreshUserToken every 30 s.
  // 16: refreshWebToken, once.
  // 17: the job scheduler; its stop signal is never given.
  Go([] {
    auto stopped = scheduler::Default().Start();
    stopped->Wait();
  });
  // 18: CheckLocalDNS (Windows 7 local resolver), once.
  // 19: CheckNrptRegistry (leftover policy keys), once.
}

}  // namespace brim::client
