// client.NetworkService: starting and stopping the tunnel and following its state.
#pragma once

#include <functional>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "platform/result.h"

namespace brim::service {

// What the tunnel operations call; Defaults() is the real gateway session and supervision.
struct NetworkDeps {
  std::function<Status()> security_auth;  // the knock
  std::function<Status()> connect_mgm;    // one management channel connection attempt
  std::function<void()> start_tunnel;     // tunnel supervision
  std::function<void()> stop_tunnel;
  static NetworkDeps Defaults();
};

// Handlers, free of the RPC framework so they can be called directly.
::client::BasicResponse StartTunnel(const NetworkDeps& deps);
::client::BasicResponse StopTunnel(const NetworkDeps& deps);
::client::TunnelState GetTunnelState();

using NetworkServiceBase = ::client::NetworkService::WithCallbackMethod_GetTunnelStateStream<
    ::client::NetworkService::Service>;

class NetworkService final : public NetworkServiceBase {
 public:
  explicit NetworkService(NetworkDeps deps = NetworkDeps::Defaults());

  grpc::Status GetTunnelState(grpc::ServerContext* context, const google::protobuf::Empty* request,
                              ::client::TunnelState* response) override;
  grpc::Status StartTunnel(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           ::client::BasicResponse* response) override;
  grpc::Status StopTunnel(grpc::ServerContext* context, const google::protobuf::Empty* request,
                          ::client::BasicResponse* response) override;

  grpc::ServerWriteReactor<::client::TunnelState>* GetTunnelStateStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;

 private:
  NetworkDeps deps_;
};

}  // namespace brim::service
