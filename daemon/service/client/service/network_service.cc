#include "daemon/service/client/service/network_service.h"

#include <string>
#include <string_view>
#include <utility>

#include "daemon/constant/constant.h"
#include "daemon/logger/logger.h"
#include "daemon/service/client/service/unary_guard.h"
#include "daemon/service/client/service/watch_reactor.h"
#include "daemon/service/session/channel.h"
#include "daemon/service/session/knock.h"
#include "daemon/service/state/state.h"
#include "daemon/service/tunnel/supervisor.h"

namespace brim::service {
namespace {

using constant::ConnectionState;
using constant::UserLoginState;

constexpr std::string_view kPrefix = "[client message][network]:";
constexpr std::string_view kDone = "操作成功！";

std::string Line(std::string_view text) { return std::string(kPrefix) + std::string(text); }

::client::BasicResponse Basic(int code, std::string_view message) {
  ::client::BasicResponse response;
  response.set_code(code);
  response.set_message(std::string(message));
  return response;
}

::client::BasicResponse Refuse(std::string_view reason, int code, std::string_view message) {
  logger::Error(Line(" Cannot start vpn tunnel ") + std::string(reason));
  return Basic(code, message);
}

::client::ConnectionState ToProto(ConnectionState state) {
  return static_cast<::client::ConnectionState>(static_cast<int32_t>(state));
}

bool UnderWay(ConnectionState state) {
  return state == ConnectionState::Connected || state == ConnectionState::Connecting ||
         state == ConnectionState::Reconnected || state == ConnectionState::Reconnecting;
}

}  // namespace

NetworkDeps NetworkDeps::Defaults() {
  NetworkDeps deps;
  deps.security_auth = [] { return session::SecurityAuth(); };
  deps.connect_mgm = [] { return session::ConnectMgmServer(); };
  deps.start_tunnel = [] { tunnel::StartTunnel(); };
  deps.stop_tunnel = [] { tunnel::StopTunnel(); };
  return deps;
}

::client::BasicResponse StartTunnel(const NetworkDeps& deps) {
  logger::Info(Line(" Start VPN tunnel"));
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
  if (!deps.security_auth || !deps.security_auth().ok()) {
    logger::Error(Line(" Security auth before start tunnel failed!"));
    return Basic(500, "安全认证失败！");
  }
  logger::Info(Line(" Security auth before start tunnel seccess"));
  if (state::MgmChannelState.Value() != ConnectionState::Connected) {
    // One attempt; what counts is the channel state afterwards.
    if (deps.connect_mgm) (void)deps.connect_mgm();
    if (state::MgmChannelState.Value() != ConnectionState::Connected) {
      return Refuse(", Mgm channel not connected!", 501, "安全网络构建中，请稍后再试");
    }
  }
  for (const auto& item : state::BaselineItems.Get()) {
    if (!item.Result)
      return Refuse(", Baseline check not pass!", 503, "基线检测未通过，无法建立隧道连接");
  }
  if (deps.start_tunnel) deps.start_tunnel();
  logger::Info(Line(" Start VpnTunnel operate success."));
  return Basic(200, kDone);
}

::client::BasicResponse StopTunnel(const NetworkDeps& deps) {
  logger::Info(Line(" Stop VPN tunnel"));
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

NetworkService::NetworkService(NetworkDeps deps) : deps_(std::move(deps)) {}

grpc::Status NetworkService::GetTunnelState(grpc::ServerContext* context,
                                            const google::protobuf::Empty*,
                                            ::client::TunnelState* response) {
  return GuardUnary(context, "/client.NetworkService/GetTunnelState", [&] {
    *response = service::GetTunnelState();
    return grpc::Status::OK;
  });
}

grpc::Status NetworkService::StartTunnel(grpc::ServerContext* context,
                                         const google::protobuf::Empty*,
                                         ::client::BasicResponse* response) {
  return GuardUnary(context, "/client.NetworkService/StartTunnel", [&] {
    *response = service::StartTunnel(deps_);
    return grpc::Status::OK;
  });
}

grpc::Status NetworkService::StopTunnel(grpc::ServerContext* context,
                                        const google::protobuf::Empty*,
                                        ::client::BasicResponse* response) {
  return GuardUnary(context, "/client.NetworkService/StopTunnel", [&] {
    *response = service::StopTunnel(deps_);
    return grpc::Status::OK;
  });
}

grpc::ServerWriteReactor<::client::TunnelState>* NetworkService::GetTunnelStateStream(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  logger::Info(Line(" Read tunnel state streaming."));
  return new WatchReactor<ConnectionState, ::client::TunnelState>(
      state::VpnState,
      [](const ConnectionState& vpn) -> std::optional<::client::TunnelState> {
        logger::Info(Line(" send vpn state change to client -> ") +
                     std::string(constant::ConnectionStateName(vpn)));
        ::client::TunnelState message;
        message.set_vpnstate(ToProto(vpn));
        return message;
      },
      Line(" send vpn tunnel state to client error! stream watch return "));
}

}  // namespace brim::service
