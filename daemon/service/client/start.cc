#include "daemon/service/client/start.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/logger/logger.h"
#include "daemon/service/baseline/items.h"
#include "daemon/service/baseline/rule_store.h"
#include "daemon/service/client/platform_init.h"
#include "daemon/service/client/service/client_service.h"
#include "daemon/service/client/ui_monitor.h"
#include "daemon/service/client/web_token.h"
#include "daemon/service/dns/local_dns.h"
#include "daemon/service/scheduler/scheduler.h"
#include "daemon/service/scheduler/token_refresh.h"
#include "daemon/service/scheduler/watchers.h"
#include "daemon/service/session/channel.h"
#include "daemon/service/session/messages.h"
#include "daemon/service/system/system.h"
#include "daemon/service/tunnel/dns_steering.h"
#include "daemon/service/tunnel/ovpn_config.h"
#include "daemon/service/tunnel/supervisor.h"
#include "daemon/service/wintun/adapter.h"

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
  // The gateway's kick-off stops the tunnel; the first check after a policy update goes through
  // the baseline engine.
  session::SetMessageHooks(
      {.stop_tunnel = tunnel::StopTunnel, .check_baseline_items = baseline::CheckAllBaselineItems});
  // Browser records go on to the gateway; the outcome of the send is not examined.
  service::SetClientServiceHooks({.init_adapter = wintun::InitWindowsNetAdapter,
                                  .wait_for_process = WaitForClientProcess,
                                  .report_browser_log = [](const ::client::LogMsg& record) {
                                    (void)session::ReportBrowserLog(record.msgtype(),
                                                                    record.message());
                                  }});
  // When the management channel gives up, the name-resolution steering is undone.
  session::SetChannelGiveUpHooks(
      {.remove_dns_rule = [] { tunnel::DefaultDnsSteering().RemoveDNSRule(); },
       .revert_interface_dns_info = [] { tunnel::DefaultDnsSteering().RevertInterfaceDNSInfo(); }});
  auto& jobs = scheduler::Default();
  constexpr std::chrono::seconds kJobInterval(30);

  Go([] { tunnel::StopTunnelProcess(); });                   // 1
  Go(PlatformInit);                                          // 2
  Go(baseline::ParseEncryptedRule);                          // 3
  Go(scheduler::WatchUserState);                             // 4
  Go(scheduler::WatchUserToken);                             // 5
  Go(scheduler::WatchMgmChannelState);                       // 6
  Go([] { monitorUIState(); });                              // 7
  Go(scheduler::WatchVPNState);                              // 8
  Go([] { tunnel::SetupCommonOvpnConfig(); });               // 9
  Go(system::RefreshOutBoundIp);                             // 10
  jobs.Every(kJobInterval, system::RefreshOutBoundIp);       // 11
  Go([] { system::RefreshPing(); });                         // 12
  Go(machineid::RefreshDeviceInfo);                          // 13
  jobs.Every(kJobInterval, machineid::RefreshDeviceInfo);    // 14
  jobs.Every(kJobInterval, scheduler::RefreshUserTokenJob);  // 15
  Go(refreshWebToken);                                       // 16
  Go([&jobs] {                                               // 17: never given its stop
    auto stopped = jobs.Start();
    stopped->Wait();
  });
  Go(dns::CheckLocalDNS);                                        // 18
  Go([] { tunnel::DefaultDnsSteering().CheckNrptRegistry(); });  // 19
}

}  // namespace brim::client
