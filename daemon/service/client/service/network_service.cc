#include "daemon/service/client/service/network_service.h"

#include <asio.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/logger/logger.h"
#include "daemon/service/client/service/sequence_reactor.h"
#include "daemon/service/client/service/unary_guard.h"
#include "daemon/service/client/service/watch_reactor.h"
#include "daemon/service/session/channel.h"
#include "daemon/service/session/knock.h"
#include "daemon/service/session/portal.h"
#include "daemon/service/state/state.h"
#include "daemon/service/wintun/adapter.h"

namespace brim::service {
namespace {

using constant::ConnectionState;
using constant::UserLoginState;

constexpr std::string_view kPrefix = "[client message][network]:";
constexpr std::string_view kDone = "操作成功！";

// Adds no space: the prefix ends at its colon, so a text brings its own leading blank, as " Stop
// VPN tunnel" does.
std::string Line(std::string_view text) { return std::string(kPrefix) + std::string(text); }

::client::BasicResponse Basic(int code, std::string_view message) {
  ::client::BasicResponse response;
  response.set_code(code);
  response.set_message(std::string(message));
  return response;
}

::client::BasicResponse Refuse(std::string_view reason, int code, std::string_view message) {
  // `reason` continues this sentence in the log, which is why callers begin it with a comma;
  // `message` is the separate text for the client.
  logger::Error(Line(" Cannot start vpn tunnel ") + std::string(reason));
  return Basic(code, message);
}

::client::ConnectionState ToProto(ConnectionState state) {
  // Relies on both enums using the same numbers. A state added or renumbered on one side must be
  // changed on the other too, since the cast compiles either way.
  return static_cast<::client::ConnectionState>(static_cast<int32_t>(state));
}

// Covers tunnels that are up as well as those still being set up; StartTunnel refuses in these
// states and goes on in the others.
bool UnderWay(ConnectionState state) {
  return state == ConnectionState::Connected || state == ConnectionState::Connecting ||
         state == ConnectionState::Reconnected || state == ConnectionState::Reconnecting;
}

// Addresses of `name` from the operating system's resolver, in its order.
Result<std::vector<std::string>> ResolveWithSystem(const std::string& name) {
  // The synchronous resolve needs no io_context::run(), so a local context is enough; the calling
  // thread blocks until the lookup ends.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code error;
  // The empty service name leaves the port at 0, which does no harm as only the address is used.
  // The error_code overload turns a failed lookup into a Result instead of an exception.
  const auto results = resolver.resolve(name, "", error);
  if (error) return MakeError(error.message(), error.value());
  std::vector<std::string> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

bool IsIpAddress(const std::string& text) {
  asio::error_code error;
  (void)asio::ip::make_address(text, error);
  return !error;
}

::client::NetworkInspectItem InspectItem(::client::NetworkInspectGroupEnum group,
                                         ::client::NetworkInspectItemEnum name, std::string message,
                                         bool pass) {
  ::client::NetworkInspectItem item;
  item.set_group(group);
  item.set_name(name);
  item.set_message(std::move(message));
  item.set_pass(pass);
  return item;
}

NetworkDeps WithTimers(NetworkDeps deps) {
  if (!deps.timers) deps.timers = EngineTimers();
  return deps;
}

using SharedDeps = std::shared_ptr<const NetworkDeps>;
using StateSteps = SequenceReactor<::client::NetworkState>::Steps;
using InspectSteps = SequenceReactor<::client::NetworkInspectItem>::Steps;

constexpr std::chrono::seconds kNetworkStatePeriod{3};
constexpr std::chrono::seconds kKnockPause{2};
constexpr int kKnockAttempts = 3;

// Wait 3 s, build the traffic record, send it, again; a failed send ends the stream with
// success.
void NextNetworkState(const SharedDeps& deps, const StateSteps& steps) {
  steps.After(kNetworkStatePeriod, [deps, steps] {
    steps.Run(
        [deps] { return NetworkStateRecord(*deps); },
        [deps, steps](::client::NetworkState record) {
          steps.Write(std::move(record), [deps, steps](bool ok) {
            if (!ok) {
              logger::Error(Line(" send vpn tunnel state to client error! stream watch return "));
              steps.Finish(grpc::Status::OK);
              return;
            }
            NextNetworkState(deps, steps);
          });
        });
  });
}

// Sends one item and goes on; a failed send is logged and ends the stream with that error, so
// the remaining items are not produced.
void SendItem(const InspectSteps& steps, ::client::NetworkInspectItem item,
              std::function<void()> next) {
  steps.Write(std::move(item), [steps, next = std::move(next)](bool ok) {
    if (!ok) {
      logger::Error(Line(" inspect network error! stream return "));
      steps.Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "inspect network send failed"));
      return;
    }
    next();
  });
}

// Item 2: the gateway's name, looked up only when it is not an address.
std::pair<std::string, bool> ResolveGateway(const NetworkDeps& deps) {
  const std::string server = state::ServerAddress.Get();
  if (IsIpAddress(server)) return {"服务器地址为IP地址，无需解析，默认通过", true};
  auto addresses = deps.resolve ? deps.resolve(server) : MakeError("no resolver");
  if (!addresses.ok() || addresses->empty()) return {"无法解析网关地址对应的IP", false};
  return {"解析网关IP地址成功，地址为：" + addresses->front(), true};
}

// Item 4, the last.
void InspectProxies(const SharedDeps& deps, const InspectSteps& steps) {
  steps.Run([deps] { return deps->proxies ? deps->proxies() : std::vector<system::ProxyInfo>{}; },
            [steps](const std::vector<system::ProxyInfo>& proxies) {
              SendItem(steps,
                       InspectItem(::client::InspectGroup_Proxy, ::client::InspectItem_Proxy,
                                   system::ProxiesJson(proxies), proxies.empty()),
                       [steps] { steps.Finish(grpc::Status::OK); });
            });
}

// Item 3: attempt `attempt` of three waits 2 s and knocks unless an earlier knock failed.
void InspectGateway(const SharedDeps& deps, const InspectSteps& steps, int attempt,
                    bool all_passed) {
  if (attempt == kKnockAttempts) {
    SendItem(steps,
             InspectItem(::client::InspectGroup_Gateway, ::client::InspectItem_Gateway_Connection,
                         "检测网关能否正常连接", all_passed),
             [deps, steps, all_passed] {
               logger::Info(Line(" gateway resolve: ") + (all_passed ? "true" : "false"));
               InspectProxies(deps, steps);
             });
    return;
  }
  steps.After(kKnockPause, [deps, steps, attempt, all_passed] {
    if (!all_passed) {
      InspectGateway(deps, steps, attempt + 1, false);
      return;
    }
    steps.Run(
        [deps] { return deps->security_auth && deps->security_auth().ok(); },
        [deps, steps, attempt](bool passed) { InspectGateway(deps, steps, attempt + 1, passed); });
  });
}

// The four items in order, each once it is known.
void InspectNetworkSteps(const SharedDeps& deps, const InspectSteps& steps) {
  logger::Info(Line(" Start network inspection"));
  steps.Run(
      [deps, over = steps.Over()] { return deps->web_reachable && deps->web_reachable(over); },
      [deps, steps](bool reachable) {
        SendItem(steps,
                 InspectItem(::client::InspectGroup_Connection, ::client::InspectItem_Connection,
                             "", reachable),
                 [deps, steps, reachable] {
                   logger::Info(Line(" network reachable: ") + (reachable ? "true" : "false"));
                   steps.Run([deps] { return ResolveGateway(*deps); },
                             [deps, steps](std::pair<std::string, bool> resolved) {
                               SendItem(steps,
                                        InspectItem(::client::InspectGroup_Gateway,
                                                    ::client::InspectItem_Gateway_Resolve,
                                                    std::move(resolved.first), resolved.second),
                                        [deps, steps] { InspectGateway(deps, steps, 0, true); });
                             });
                 });
      });
}

}  // namespace

const std::string& WebProbeUrl() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread of ours sets anything
  static const std::string url = [] {
    // A variable that is set but empty counts as unset and gives the built-in address. The result
    // is kept for the life of the process, so later changes to the environment have no effect.
    const char* text = std::getenv("BRIM_WEB_PROBE_URL");
    return std::string(text != nullptr && *text != '\0' ? text : "https://www.baidu.com/");
  }();
  return url;
}

NetworkDeps NetworkDeps::Defaults() {
  NetworkDeps deps;
  deps.security_auth = [] { return session::SecurityAuth(); };
  // Calls at once share one run of the 32-bit readers' commands instead of starting one each.
  deps.adapter_io = [runs = std::make_shared<system::OctetsRuns>()](const std::string& name) {
    // The Windows version and width do not change while the service runs: chosen once, since
    // the traffic record is asked for every few seconds.
    static const system::OctetsReader reader =
        system::ChooseOctetsReader(machineid::GetOSVersion(), machineid::GetArch());
    return system::GetNetAdapterIO(reader, name, runs.get());
  };
  // The adapters' configurations are kept for a while by these operations, not the process.
  auto configurations = std::make_shared<system::AdapterConfigurationCache>();
  deps.adapters = [configurations] { return system::GetNetAdapters(*configurations); };
  deps.adapter = [configurations](const std::string& name) {
    return system::GetNetAdapter(name, *configurations);
  };
  deps.routes = [] { return system::GetRouteTables(); };
  deps.current_dns = [configurations] { return system::GetCurrentDns(*configurations); };
  deps.proxies = [] { return system::GetSystemProxies(); };
  deps.resolve = ResolveWithSystem;
  deps.timers = EngineTimers();
  return deps;
}

::client::BasicResponse StartTunnel(const NetworkDeps& deps) {
  logger::Info(Line(" Start VPN tunnel"));
  // The gates run from cheap to costly: login, token and tunnel state are plain reads, and only
  // then do authentication and the channel connect run. Each gate returns at once, so a user who
  // is not logged in causes no authentication attempt.
  if (state::LoginState.Value() != UserLoginState::Login) {
    return Refuse(", User not login!", 501, "用户尚未登录，无法建立VPN连接");
  }
  if (state::UserToken.Value().empty()) {
    return Refuse(", Token is empty!", 501, "尚未设置登录凭证，无法建立VPN连接");
  }
  if (UnderWay(state::VpnState.Value())) {
    return Refuse(", VPN tunnel is already in process", 501,
                  "当前VPN隧道已经连接或正在连接中，无法再建立VPN连接");
  }
  // A missing callback counts as a failed authentication, so the tunnel cannot start without one.
  // The missing start and stop callbacks, by contrast, are just skipped.
  if (!deps.security_auth || !deps.security_auth().ok()) {
    logger::Error(Line(" Security auth before start tunnel failed!"));
    return Basic(500, "安全认证失败！");
  }
  logger::Info(Line(" Security auth before start tunnel seccess"));
  // Only Connected passes, which is narrower than UnderWay(): a channel in the Reconnected state
  // also gets a connect attempt here.
  if (state::MgmChannelState.Value() != ConnectionState::Connected) {
    // One attempt; what counts is the channel state afterwards.
    if (deps.connect_mgm) (void)deps.connect_mgm();
    if (state::MgmChannelState.Value() != ConnectionState::Connected) {
      return Refuse(", Mgm channel not connected!", 501, "安全网络构建中，请稍后再试");
    }
  }
  // One failed item is enough to refuse: results true, true, false give 503. An empty list passes,
  // since there is nothing to fail.
  for (const auto& item : state::BaselineItems.Get()) {
    if (!item.Result)
      return Refuse(", Baseline check not pass!", 503, "基线检测未通过，无法建立隧道连接");
  }
  // The callback returns nothing, so the 200 below means that the start was requested. Whether the
  // tunnel comes up is seen through GetTunnelState or its stream.
  if (deps.start_tunnel) deps.start_tunnel();
  logger::Info(Line(" Start VpnTunnel operate success."));
  return Basic(200, kDone);
}

::client::BasicResponse StopTunnel(const NetworkDeps& deps) {
  logger::Info(Line(" Stop VPN tunnel"));
  // There is no look at the tunnel state first: the callback is also run when no tunnel is up, and
  // the reply is 200 either way.
  if (deps.stop_tunnel) deps.stop_tunnel();
  logger::Info(Line(" Stop VpnTunnel operate success."));
  return Basic(200, kDone);
}

::client::TunnelState GetTunnelState() {
  logger::Info(Line(" Get tunnel state."));
  ::client::TunnelState response;
  response.set_vpnstate(ToProto(state::VpnState.Value()));
  return response;
}

::client::NetworkState NetworkStateRecord(const NetworkDeps& deps) {
  ::client::NetworkState record;
  // Latency comes from the shared state and the byte counts from the tunnel adapter. When the
  // adapter cannot be read the counts stay at 0, which looks the same to the client as an adapter
  // without traffic.
  record.set_ping(state::PingLatencyMs.Get());
  if (deps.adapter_io) {
    auto counters = deps.adapter_io(std::string(wintun::kAdapterName));
    if (counters.ok()) {
      record.set_bytesin(counters->ByteIn);
      record.set_bytesout(counters->ByteOut);
    }
  }
  return record;
}

::client::NetworkState GetNetworkState(const NetworkDeps& deps) {
  // Logged here and not in NetworkStateRecord, which the stream calls every three seconds and
  // would fill the log with.
  logger::Info(Line(" Get network state."));
  return NetworkStateRecord(deps);
}

Result<::client::NetAdapterCollection> GetNetworkAdapters(const NetworkDeps& deps) {
  // A missing callback becomes an error, not an empty collection, so the client can tell a failed
  // listing from a machine without adapters.
  auto adapters = deps.adapters ? deps.adapters() : MakeError("no adapter list");
  if (!adapters.ok()) {
    logger::Error(Line("error occur when get adapters ") + adapters.message());
    return adapters.error();
  }
  ::client::NetAdapterCollection collection;
  for (const auto& adapter : adapters.value()) {
    auto* out = collection.add_adapters();
    out->set_index(static_cast<int32_t>(adapter.Index));
    out->set_name(adapter.Name);
    out->set_ipv4(adapter.IPv4);
    out->set_ipv6(adapter.IPv6);
    out->set_macaddress(adapter.MacAddress);
    out->set_gateway(adapter.Gateway);
    out->set_dns1(adapter.DNS1);
    out->set_dns2(adapter.DNS2);
    out->set_dhcp(adapter.DHCP);
    out->set_primary(adapter.Primary);
    out->set_type(adapter.Type);
    // mutable_wifiinfo() creates the sub-message, so it is called only for adapters with wireless
    // details; otherwise the field would appear as present, with empty values, on wired ones.
    if (adapter.WifiInfo) {
      auto* wifi = out->mutable_wifiinfo();
      wifi->set_ssid(adapter.WifiInfo->SSID);
      wifi->set_auth(adapter.WifiInfo->Auth);
      wifi->set_level(static_cast<int32_t>(adapter.WifiInfo->Level));
    }
  }
  return collection;
}

::client::RouteTable GetRouteTable(const NetworkDeps& deps) {
  ::client::RouteTable table;
  // Unlike the adapter list, this has no error path: without a callback the client gets an empty
  // table.
  if (!deps.routes) return table;
  for (const auto& route : deps.routes()) {
    auto* out = table.add_routes();
    out->set_destination(route.Destination);
    out->set_gateway(route.Gateway);
    out->set_mask(route.Mask);
    out->set_interface(route.Interface);
  }
  return table;
}

::client::VPNInformation GetVPNInformation(const NetworkDeps& deps) {
  ::client::VPNInformation information;
  // If the adapter cannot be read, address and DNS stay empty, but the tunnel state and the
  // remotes below are still filled in.
  if (deps.adapter) {
    auto adapter = deps.adapter(std::string(wintun::kAdapterName));
    if (adapter.ok()) {
      information.set_ip(adapter->IPv4);
      information.set_dns1(adapter->DNS1);
      information.set_dns2(adapter->DNS2);
    }
  }
  information.set_vpnstate(ToProto(state::VpnState.Value()));
  for (const auto& remote : state::OvpnConfig.Get().Remotes) information.add_remote(remote.Host);
  return information;
}

::client::NetworkInformation GetNetworkInformation(const NetworkDeps& deps) {
  ::client::NetworkInformation information;
  // The tunnel's address is given only in the exact state Connected; in the others, Connecting and
  // Reconnected included, the outbound address is reported.
  information.set_ip(state::VpnState.Value() == ConnectionState::Connected
                         ? state::VpnClientIp.Get()
                         : state::OutboundIp.Get());
  information.set_dns(deps.current_dns ? deps.current_dns() : std::string("default"));
  return information;
}

NetworkService::NetworkService(Diagnostics& records, NetworkDeps deps, const tasks::Spawner& spawn)
    : records_(records),
      deps_(std::make_shared<const NetworkDeps>(WithTimers(std::move(deps)))),
      state_steps_(std::make_shared<BlockingSteps>(spawn ? spawn : own_tasks_.AsSpawner(),
                                                   "network state", kNetworkStateWorkers)),
      inspection_steps_(std::make_shared<BlockingSteps>(spawn ? spawn : own_tasks_.AsSpawner(),
                                                        "network inspect", kInspectionWorkers)) {}

NetworkService::~NetworkService() {
  // Streams that are over may still hold the steps for a moment; nothing reaches the spawner
  // from here on.
  state_steps_->Close();
  inspection_steps_->Close();
}

grpc::Status NetworkService::GetNetworkState(grpc::ServerContext* context,
                                             const google::protobuf::Empty*,
                                             ::client::NetworkState* response) {
  return GuardUnary(records_, context, "/client.NetworkService/GetNetworkState", response, [&] {
    *response = service::GetNetworkState(*deps_);
    return grpc::Status::OK;
  });
}

grpc::Status NetworkService::GetNetworkAdapters(grpc::ServerContext* context,
                                                const google::protobuf::Empty*,
                                                ::client::NetAdapterCollection* response) {
  return GuardUnary(records_, context, "/client.NetworkService/GetNetworkAdapters", response, [&] {
    auto collection = service::GetNetworkAdapters(*deps_);
    if (!collection.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, collection.message());
    *response = std::move(collection.value());
    return grpc::Status::OK;
  });
}

grpc::Status NetworkService::GetRouteTable(grpc::ServerContext* context,
                                           const google::protobuf::Empty*,
                                           ::client::RouteTable* response) {
  return GuardUnary(records_, context, "/client.NetworkService/GetRouteTable", response, [&] {
    *response = service::GetRouteTable(*deps_);
    return grpc::Status::OK;
  });
}

grpc::Status NetworkService::GetVPNInformation(grpc::ServerContext* context,
                                               const google::protobuf::Empty*,
                                               ::client::VPNInformation* response) {
  return GuardUnary(records_, context, "/client.NetworkService/GetVPNInformation", response, [&] {
    *response = service::GetVPNInformation(*deps_);
    return grpc::Status::OK;
  });
}

grpc::Status NetworkService::GetNetworkInformation(grpc::ServerContext* context,
                                                   const google::protobuf::Empty*,
                                                   ::client::NetworkInformation* response) {
  return GuardUnary(records_, context, "/client.NetworkService/GetNetworkInformation", response,
                    [&] {
                      *response = service::GetNetworkInformation(*deps_);
                      return grpc::Status::OK;
                    });
}

grpc::Status NetworkService::GetTunnelState(grpc::ServerContext* context,
                                            const google::protobuf::Empty*,
                                            ::client::TunnelState* response) {
  return GuardUnary(records_, context, "/client.NetworkService/GetTunnelState", response, [&] {
    *response = service::GetTunnelState();
    return grpc::Status::OK;
  });
}

grpc::Status NetworkService::StartTunnel(grpc::ServerContext* context,
                                         const google::protobuf::Empty*,
                                         ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.NetworkService/StartTunnel", response, [&] {
    *response = service::StartTunnel(*deps_);
    return grpc::Status::OK;
  });
}

grpc::Status NetworkService::StopTunnel(grpc::ServerContext* context,
                                        const google::protobuf::Empty*,
                                        ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.NetworkService/StopTunnel", response, [&] {
    *response = service::StopTunnel(*deps_);
    return grpc::Status::OK;
  });
}

// gRPC's callback API takes the bare pointer without deleting it, so the reactor has to stay alive
// until its OnDone. The stream handlers do not go through GuardUnary.
grpc::ServerWriteReactor<::client::TunnelState>* NetworkService::GetTunnelStateStream(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  logger::Info(Line(" Read tunnel state streaming."));
  return new WatchReactor<ConnectionState, ::client::TunnelState>(
      state::VpnState,
      [](const ConnectionState& vpn) -> std::optional<::client::TunnelState> {
        // Runs for each state handed to the converter and yields a message every time, so no state
        // is filtered out here.
        logger::Info(Line(" send vpn state change to client -> ") +
                     std::string(constant::ConnectionStateName(vpn)));
        ::client::TunnelState message;
        message.set_vpnstate(ToProto(vpn));
        return message;
      },
      Line(" send vpn tunnel state to client error! stream watch return "));
}

grpc::ServerWriteReactor<::client::NetworkState>* NetworkService::GetNetworkStateStream(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  // The caller leaving ends the stream with success, as a failed send does.
  return new SequenceReactor<::client::NetworkState>(
      deps_->timers, state_steps_, grpc::Status::OK, [deps = deps_](const StateSteps& steps) {
        logger::Info(Line(" Get network state stream."));
        NextNetworkState(deps, steps);
      });
}

grpc::ServerWriteReactor<::client::NetworkInspectItem>* NetworkService::InspectNetwork(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  return new SequenceReactor<::client::NetworkInspectItem>(
      deps_->timers, inspection_steps_, grpc::Status::CANCELLED,
      [deps = deps_](const InspectSteps& steps) { InspectNetworkSteps(deps, steps); });
}

}  // namespace brim::service
