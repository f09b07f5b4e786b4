// Control API requests as the server hands them to the handlers: the bytes are a series of calls,
// each decoded into its method's request message (one that does not decode, or exceeds the
// server's message limit, is refused by the RPC framework before any handler runs) and handed to
// the handler in process. The handlers work on the process-wide state, with fakes for the
// platform, for the tasks they start and for the gateway session, the tunnel and the inventory
// behind the network handlers: nothing leaves the process.
//
// One call: a method byte, a 3-byte little-endian length, then that many bytes of request. The
// world method sets what the gateway and the tunnel would have set (login, channel and tunnel
// states, baseline results, how the fakes answer).
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/common.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/protocol/client/client.pb.h"
#include "daemon/service/client/server_limits.h"
#include "daemon/service/client/service/client_service.h"
#include "daemon/service/client/service/network_service.h"
#include "daemon/service/client/service/security_service.h"
#include "daemon/service/client/service/user_service.h"
#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using brim::constant::ConnectionState;
using brim::constant::UserLoginState;
namespace state = brim::state;
namespace service = brim::service;

enum Method : uint8_t {
  kSetClientServiceOption,
  kSetServerAddress,
  kGetServerAddress,
  kGetPortalAddress,
  kSetDebugMode,
  kGetDeviceInfo,
  kGetBrowserRelatedInfo,
  kRequireLock,
  kReportLogMsg,
  kSetUserToken,
  kUpdateUserToken,
  kLogout,
  kGetUserState,
  kGetGlobalBrowserPolicy,
  kPortalReply,  // the body of a successful SecurityAuth for a portal address
  kStartTunnel,
  kStopTunnel,
  kGetTunnelState,
  kGetNetworkState,
  kGetNetworkAdapters,
  kGetRouteTable,
  kGetVPNInformation,
  kGetNetworkInformation,
  kInspectNetwork,
  kGetSecurityToken,
  kWorld,
  kMethods
};

// A failed check ends the run with the input as the finding.
void Check(bool condition) {
  if (!condition) std::abort();
}

// What the RPC framework sends back must encode and decode to itself.
void CheckReply(const google::protobuf::Message& reply) {
  std::string wire;
  Check(reply.SerializeToString(&wire));
  std::unique_ptr<google::protobuf::Message> back(reply.New());
  Check(back->ParseFromString(wire));
  Check(back->SerializeAsString() == wire);
}

void CheckBasic(const ::client::BasicResponse& reply) {
  const int code = reply.code();
  Check(code == 200 || code == 500 || code == 501 || code == 502 || code == 503);
  Check(!reply.message().empty());
  CheckReply(reply);
}

// The fakes behind the handlers, and what they were asked.
struct World {
  bool knock_ok = false;
  bool channel_comes_up = false;
  bool web_reachable = false;
  bool adapter_found = false;
  int adapter_setups = 0;
  std::vector<int> waited_pids;
  std::vector<std::string> reported_logs;
  int tunnel_starts = 0;
  int tunnel_stops = 0;
  // Inline waiters return at once, so every call with a process id waits again.
  service::ProcessWaiters waiters;
  std::mutex set_token_lock;

  service::ClientServiceHooks Hooks() {
    return {
        .init_adapter = [this] { ++adapter_setups; },
        .wait_for_process = [this](int pid, const std::stop_token&) { waited_pids.push_back(pid); },
        .report_browser_log =
            [this](const ::client::LogMsg& msg) { reported_logs.push_back(msg.message()); },
        .spawn = {}};  // inline
  }

  service::NetworkDeps Deps() {
    service::NetworkDeps deps;
    deps.security_auth = [this]() -> brim::Status {
      return knock_ok ? brim::Ok() : brim::MakeError("no reply");
    };
    deps.connect_mgm = [this]() -> brim::Status {
      if (channel_comes_up) state::MgmChannelState.Update(ConnectionState::Connected);
      return brim::Ok();
    };
    deps.start_tunnel = [this] { ++tunnel_starts; };
    deps.stop_tunnel = [this] { ++tunnel_stops; };
    deps.adapter_io =
        [this](const std::string& name) -> brim::Result<brim::system::AdapterIOCounter> {
      if (!adapter_found) return brim::MakeError("no adapter " + name);
      return brim::system::AdapterIOCounter{name, 1200, 3400};
    };
    deps.adapters = []() -> brim::Result<std::vector<brim::system::NetAdapter>> {
      brim::system::NetAdapter wifi;
      wifi.Index = 3;
      wifi.Name = "WLAN 无线";
      wifi.IPv4 = "192.168.1.20";
      wifi.Type = "Wifi";
      wifi.WifiInfo = brim::system::WifiInfo{"cafe", "WPA2", 80};
      return std::vector<brim::system::NetAdapter>{wifi};
    };
    deps.adapter = [this](const std::string& name) -> brim::Result<brim::system::NetAdapter> {
      if (!adapter_found) return brim::MakeError("no adapter " + name);
      brim::system::NetAdapter tun;
      tun.Name = name;
      tun.IPv4 = "10.8.0.6";
      tun.Type = "Tun";
      return tun;
    };
    deps.routes = [] {
      return std::vector<brim::system::Route>{{"0.0.0.0", "192.168.1.1", "0.0.0.0", "WLAN"}};
    };
    deps.current_dns = [] { return std::string("192.168.1.1"); };
    deps.proxies = [] { return std::vector<brim::system::ProxyInfo>{}; };
    deps.web_reachable = [this](const std::stop_token&) { return web_reachable; };
    // Never the machine's resolver: a name resolves to one fixed address.
    deps.resolve = [](const std::string& name) -> brim::Result<std::vector<std::string>> {
      if (name.size() % 2 == 0) return brim::MakeError("no such name");
      return std::vector<std::string>{"198.18.0.1"};
    };
    return deps;
  }
};

void ResetState() {
  state::LoginState.Update(UserLoginState::Logout);
  state::MgmChannelState.Update(ConnectionState::Disconnected);
  state::VpnState.Update(ConnectionState::Disconnected);
  state::UserToken.Update("");
  state::RefreshToken.Update("");
  state::BrowserPolicy.Update("");
  state::DebugMode.Update(false);
  state::ServerAddress.Set("");
  state::ServerPort.Set(0);
  state::PortalAddress.Set("");
  state::ResourceDir.Set("");
  state::BaselineItems.Set({});
  state::OvpnConfig.Set({});
}

// Sets what the rest of the system would have set, from the request bytes.
void ApplyWorld(std::string_view bytes, World& world) {
  const auto at = [&](size_t i) { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0; };
  state::LoginState.Update(static_cast<UserLoginState>(at(0) % 4));
  state::MgmChannelState.Update(static_cast<ConnectionState>(at(1) % 6));
  state::VpnState.Update(static_cast<ConnectionState>(at(2) % 6));
  const uint8_t flags = at(3);
  world.knock_ok = (flags & 1) != 0;
  world.channel_comes_up = (flags & 2) != 0;
  world.web_reachable = (flags & 4) != 0;
  world.adapter_found = (flags & 8) != 0;
  std::vector<brim::model::Item> items(at(4) % 5);
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].Name = "item " + std::to_string(i);
    items[i].RuleId = std::to_string(i);
    items[i].Result = ((at(5) >> i) & 1) != 0;
  }
  state::BaselineItems.Set(items);
  // The rest is the gateway endpoint GetVPNInformation reports: text, as the gateway's reply
  // (proto3) guarantees.
  const std::string_view host = bytes.size() > 6 ? bytes.substr(6) : std::string_view();
  if (!host.empty() && google::protobuf::internal::IsStructurallyValidUTF8(
                           host.data(), static_cast<int>(host.size()))) {
    state::OvpnConfig.Update([&](brim::model::Ovpn& config) {
      config.Remotes = {{std::string(host), 1194, "udp"}};
    });
  }
}

bool AllBaselinePassed() {
  for (const auto& item : state::BaselineItems.Get()) {
    if (!item.Result) return false;
  }
  return true;
}

template <typename Request>
std::optional<Request> Decode(std::string_view bytes) {
  Request request;
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  return request;
}

void Call(uint8_t method, std::string_view bytes, World& world) {
  switch (method) {
    case kSetClientServiceOption: {
      auto request = Decode<::client::ClientServiceOption>(bytes);
      if (!request) return;
      const int setups = world.adapter_setups;
      const size_t waits = world.waited_pids.size();
      const auto reply = service::SetClientServiceOption(*request, world.Hooks(), world.waiters);
      CheckBasic(reply);
      const bool stored = !request->resourcedir().empty();
      Check((reply.code() == 200) == stored);
      Check(world.adapter_setups == setups + (stored ? 1 : 0));
      const bool waited = stored && request->pid() != 0;
      Check(world.waited_pids.size() == waits + (waited ? 1 : 0));
      if (waited) Check(world.waited_pids.back() == request->pid());
      if (stored) Check(state::ResourceDir.Get() == request->resourcedir());
      return;
    }
    case kSetServerAddress: {
      auto request = Decode<::client::ServerAddress>(bytes);
      if (!request) return;
      const auto before = service::GetServerAddress();
      const auto reply = service::SetServerAddress(*request);
      CheckBasic(reply);
      const auto after = service::GetServerAddress();
      if (reply.code() == 200) {
        Check(after.server() == request->server() && after.port() == request->port());
      } else {
        Check(after.SerializeAsString() == before.SerializeAsString());
      }
      return;
    }
    case kGetServerAddress:
      return CheckReply(service::GetServerAddress());
    case kGetPortalAddress:
      return CheckReply(service::GetPortalAddress());
    case kSetDebugMode: {
      auto request = Decode<::client::DebugMode>(bytes);
      if (!request) return;
      CheckBasic(service::SetDebugMode(*request));
      Check(state::DebugMode.Value() == request->enable());
      return;
    }
    case kGetDeviceInfo:
      return CheckReply(service::GetDeviceInfo());
    case kGetBrowserRelatedInfo:
      return CheckReply(service::GetBrowserRelatedInfo());
    case kRequireLock:
      return Check(service::RequireLock().success());
    case kReportLogMsg: {
      auto request = Decode<::client::LogMsg>(bytes);
      if (!request) return;
      const bool logged_in = state::LoginState.Value() == UserLoginState::Login;
      const size_t reports = world.reported_logs.size();
      const auto reply = service::ReportLogMsg(*request, world.Hooks());
      CheckBasic(reply);
      Check((reply.code() == 200) == logged_in);
      Check(world.reported_logs.size() == reports + (logged_in ? 1 : 0));
      if (logged_in) Check(world.reported_logs.back() == request->message());
      return;
    }
    case kSetUserToken: {
      auto request = Decode<::client::SetTokenRequest>(bytes);
      if (!request) return;
      const UserLoginState before = state::LoginState.Value();
      // No watchdog: nothing is spawned.
      const auto reply =
          service::SetUserToken(*request, {}, {}, brim::timing::RealClock(), world.set_token_lock);
      CheckBasic(reply);
      const UserLoginState after = state::LoginState.Value();
      if (before == UserLoginState::Login || before == UserLoginState::LogingIn) {
        Check(reply.code() == 501 && after == before);  // refused, nothing changed
      } else {
        // No channel in this process: the attempt fails, and is not left logging in.
        Check(reply.code() != 200 && after == UserLoginState::LogFailed);
      }
      return;
    }
    case kUpdateUserToken: {
      auto request = Decode<::client::SetTokenRequest>(bytes);
      if (!request) return;
      CheckBasic(service::UpdateUserToken(*request));
      const auto user = service::GetUserState();
      CheckReply(user);
      Check(user.usertoken() == request->token());
      Check(state::RefreshToken.Value() == request->refreshtoken());
      return;
    }
    case kLogout:
      CheckBasic(service::Logout());
      return Check(state::LoginState.Value() == UserLoginState::Logout);
    case kGetUserState:
      return CheckReply(service::GetUserState());
    case kGetGlobalBrowserPolicy:
      return CheckReply(service::GetGlobalBrowserPolicy());
    case kPortalReply: {
      auto request = Decode<::client::PortalAddress>(bytes);
      if (!request) return;
      // A decoded string field is UTF-8, so the body is always made.
      auto body = service::PortalJson(request->address());
      Check(body.ok());
      Check(body->find_first_of("<>&") == std::string::npos);
      const auto parsed = nlohmann::json::parse(*body, nullptr, false);
      Check(parsed.is_object() && parsed.size() == 1 && parsed.contains("portal"));
      Check(parsed["portal"].is_string() &&
            parsed["portal"].get<std::string>() == request->address());
      return;
    }
    case kStartTunnel: {
      const bool allowed = state::LoginState.Value() == UserLoginState::Login &&
                           !state::UserToken.Value().empty() && AllBaselinePassed();
      const int starts = world.tunnel_starts;
      const auto reply = service::StartTunnel(world.Deps());
      CheckBasic(reply);
      // The tunnel starts only for a logged-in user with a token whose every baseline item passed.
      Check(world.tunnel_starts == starts + (reply.code() == 200 ? 1 : 0));
      if (reply.code() == 200) Check(allowed);
      return;
    }
    case kStopTunnel: {
      const int stops = world.tunnel_stops;
      CheckBasic(service::StopTunnel(world.Deps()));
      return Check(world.tunnel_stops == stops + 1);
    }
    case kGetTunnelState:
      return CheckReply(service::GetTunnelState());
    case kGetNetworkState:
      return CheckReply(service::GetNetworkState(world.Deps()));
    case kGetNetworkAdapters: {
      auto adapters = service::GetNetworkAdapters(world.Deps());
      Check(adapters.ok());
      return CheckReply(*adapters);
    }
    case kGetRouteTable:
      return CheckReply(service::GetRouteTable(world.Deps()));
    case kGetVPNInformation: {
      const auto info = service::GetVPNInformation(world.Deps());
      CheckReply(info);
      return Check(static_cast<size_t>(info.remote_size()) ==
                   state::OvpnConfig.Get().Remotes.size());
    }
    case kGetNetworkInformation:
      return CheckReply(service::GetNetworkInformation(world.Deps()));
    case kInspectNetwork:
      // A stream on the engine now (Empty request, needs a live call): kept so seeds keep their
      // meaning.
      return;
    case kGetSecurityToken: {
      const auto token = service::GetSecurityToken();
      CheckReply(token);
      return Check(token.token() == state::WebToken.Get());
    }
    case kWorld:
      return ApplyWorld(bytes, world);
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  // A request that does not decode is expected; protobuf's line about it is not worth its cost.
  static const bool quiet_protobuf = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet_protobuf;
  // The platform of the whole run: fakes, installed once.
  static brim::platform::fake::FakeHost fakes;
  static brim::platform::ScopedHost host(fakes.host());
  ResetState();
  World world;
  std::string_view input = brim::fuzz::Text(data, size);
  while (input.size() >= 4) {
    const uint8_t method = static_cast<uint8_t>(input[0]) % kMethods;
    const size_t length = static_cast<uint8_t>(input[1]) | static_cast<uint8_t>(input[2]) << 8 |
                          static_cast<size_t>(static_cast<uint8_t>(input[3])) << 16;
    input.remove_prefix(4);
    const std::string_view bytes = input.substr(0, length);
    input.remove_prefix(bytes.size());
    if (bytes.size() > static_cast<size_t>(brim::client::kMaxReceiveMessageBytes)) continue;
    Call(method, bytes, world);
  }
  ResetState();
  return 0;
}
