#include "daemon/service/client/start.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/baseline/items.h"
#include "daemon/service/baseline/rule_store.h"
#include "daemon/service/client/platform_init.h"
#include "daemon/service/client/ui_monitor.h"
#include "daemon/service/client/web_token.h"
#include "daemon/service/common/utils/identity.h"
#include "daemon/service/dns/local_dns.h"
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

// A watcher's stream is taken when its task starts, as the task's first act.
template <typename Value, typename Body>
tasks::Task Watch(observer::Property<Value>& property, Body body) {
  // The property is held by reference and must outlive the task; appInit passes objects from the
  // state namespace. The body is moved into a closure whose call operator is const, so it has to
  // be callable as a const object, which rules out a mutable lambda.
  return [&property, body = std::move(body)](const std::stop_token& stop) {
    body(property.Observe(), stop);
  };
}

}  // namespace

service::ClientServiceHooks ClientHooks(ServiceCore& core) {
  auto& messages = core.MgmMessages();
  // Browser records go on to the gateway; the outcome of the send is not examined.
  return {.init_adapter = [&adapter = core.Adapter()] { adapter.InitWindowsNetAdapter(); },
          .wait_for_process =
              [&steering = core.Steering()](int pid, const std::stop_token& stop) {
                WaitForClientProcess(steering, pid, stop);
              },
          .report_browser_log =
              [&messages](const ::client::LogMsg& record) {
                (void)messages.ReportBrowserLog(record.msgtype(), record.message());
              },
          .spawn = core.Spawner()};
}

session::MessageHooks MgmMessageHooks(const tasks::Spawner& spawn, tunnel::Supervisor& supervisor,
                                      baseline::Engine& baseline) {
  // The gateway's kick-off stops the tunnel; the first check after a policy update goes through
  // the baseline engine, as a task of the core.
  return {.stop_tunnel = [&supervisor] { supervisor.StopTunnel(); },
          .check_baseline_items =
              [&baseline](const std::stop_token& stop) {
                baseline::CheckOptions options = baseline.Options();
                options.stop = stop;
                baseline::CheckAllBaselineItems(options);
              },
          .spawn = spawn,
          .clock = &timing::RealClock()};
}

session::ChannelEnvironment MgmChannelEnvironment(ServiceCore& core) {
  // When the management channel gives up, the core's name-resolution steering is undone.
  auto& steering = core.Steering();
  return {
      .give_up = {.remove_dns_rule = [&steering] { steering.RemoveDNSRule(); },
                  .revert_interface_dns_info = [&steering] { steering.RevertInterfaceDNSInfo(); }},
      .on_frame = core.MgmMessages().OnFrame()};
}

service::SessionHooks ControlSessionHooks(session::Channel& channel, session::Messages& messages,
                                          platform::CurlLibrary& curl) {
  // Failures are logged by the senders; the baseline report's outcome is not examined.
  return {.connect_mgm =
              [&channel](const std::stop_token& stop) { return channel.ConnectMgmServer(stop); },
          .send_user_token = [&messages] { return messages.SetUserToken(); },
          .report_baseline = [&messages] { (void)messages.ReportBaselineCheckResult(); },
          .curl = &curl};
}

void StartClientService(ServiceCore& core) {
  // Logged before appInit so that the line precedes the start of the tasks.
  logger::Warn("FLag Client Type is -> ", constant::FlagClientType());
  appInit(core);
}

void appInit(ServiceCore& core) {
  auto spawn = core.Spawner();
  auto& jobs = core.Jobs();
  auto& steering = core.Steering();
  auto& supervisor = core.Tunnel();
  auto actions = scheduler::DefaultActions(core.Curl());
  scheduler::BindMgmChannel(actions, core.MgmChannel(), core.MgmMessages());
  actions.stop_tunnel = [&supervisor] { supervisor.StopTunnel(); };
  actions.before_start_dns = [&steering] { steering.BeforeStartDNS(); };
  actions.start_dns = [&steering] { steering.StartDNS(); };
  actions.stop_dns = [&steering] { steering.StopDNS(); };
  actions.spawn = spawn;
  constexpr std::chrono::seconds kJobInterval(30);
  // The job's runs are the core's tasks but are not handed its token: a stop ends their call.
  auto refresh_user_token = [stop = core.StopToken(), &curl = core.Curl()] {
    scheduler::RefreshUserTokenJob(stop, curl);
  };
  auto go = [&spawn](std::string name, tasks::Task task) {
    (void)spawn(std::move(name), std::move(task));
  };
  auto once = [&go](std::string name, std::function<void()> task) {
    go(std::move(name), [task = std::move(task)](const std::stop_token&) { task(); });
  };

  go("debug mode", Watch(state::DebugMode, logger::FollowDebugMode));
  once("stop tunnel process", [&supervisor] { supervisor.StopTunnelProcess(); });  // 1
  once("platform init", PlatformInit);                                             // 2
  once("parse rule set", [&rules = core.Baseline().Rules()] {                      // 3
    baseline::ParseEncryptedRule(rules);
  });
  go("user state", Watch(state::LoginState, [actions](auto changes, const auto& stop) {  // 4
       scheduler::RunUserStateWatcher(std::move(changes), stop, actions);
     }));
  go("user token", Watch(state::UserToken, scheduler::RunUserTokenWatcher));  // 5
  go("channel state", Watch(state::MgmChannelState, [actions](auto changes, const auto& stop) {
       scheduler::RunMgmChannelStateWatcher(std::move(changes), stop, actions);  // 6
     }));
  go("ui monitor", [](const std::stop_token& stop) { monitorUIState(stop); });  // 7
  go("tunnel state", Watch(state::VpnState, [actions](auto changes, const auto& stop) {
       scheduler::RunVPNStateWatcher(std::move(changes), stop, actions);  // 8
     }));
  once("common tunnel config", [] { tunnel::SetupCommonOvpnConfig(); });  // 9
  once("outbound address", system::RefreshOutBoundIp);                    // 10
  jobs.Every(kJobInterval, system::RefreshOutBoundIp);                    // 11
  go("ping", [](const std::stop_token& stop) {                            // 12
    system::PingOptions options;
    options.sleep = [stop](std::chrono::milliseconds wait) {
      (void)timing::SleepUnlessStopped(wait, stop);
    };
    system::RefreshPing(options);
  });
  once("device info", utils::RefreshDeviceInfo);                                         // 13
  jobs.Every(kJobInterval, utils::RefreshDeviceInfo);                                    // 14
  jobs.Every(kJobInterval, refresh_user_token);                                          // 15
  once("web token", refreshWebToken);                                                    // 16
  (void)jobs.Start();                                                                    // 17
  once("local dns check", [&resolver = core.Resolver()] { resolver.CheckLocalDNS(); });  // 18
  once("nrpt check", [&steering] { steering.CheckNrptRegistry(); });                     // 19
}

}  // namespace brim::client
