// client.NetworkService: starting and stopping the tunnel and following its state.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/client/service/blocking_steps.h"
#include "daemon/service/client/service/call_records.h"
#include "daemon/service/client/service/engine_timer.h"
#include "daemon/service/system/system.h"
#include "platform/result.h"

namespace brim::service {

// What the network operations call; Defaults() is the real knock and network inventory. The
// management channel and the tunnel are the owner's: the server binds connect_mgm to the service
// core's channel and start and stop to its supervisor.
struct NetworkDeps {
  std::function<Status()> security_auth;  // the knock
  std::function<Status()> connect_mgm;    // one management channel connection attempt
  std::function<void()> start_tunnel;     // tunnel supervision
  std::function<void()> stop_tunnel;
  std::function<Result<system::AdapterIOCounter>(const std::string&)> adapter_io;
  std::function<Result<std::vector<system::NetAdapter>>()> adapters;
  std::function<Result<system::NetAdapter>(const std::string&)> adapter;
  std::function<std::vector<system::Route>()> routes;
  std::function<std::string()> current_dns;
  std::function<std::vector<system::ProxyInfo>()> proxies;
  // The web probe; the stop is requested when the caller leaves or the server shuts down.
  std::function<bool(const std::stop_token&)> web_reachable;
  // The operating system's resolver: the addresses of a name, first one first.
  std::function<Result<std::vector<std::string>>(const std::string&)> resolve;
  // Every fixed wait of the streams; empty: the engine's timers.
  Timers timers;
  static NetworkDeps Defaults();
};

// The web probe's address: BRIM_WEB_PROBE_URL, read once (default a large public web site).
const std::string& WebProbeUrl();

// Handlers, free of the RPC framework so they can be called directly.
::client::BasicResponse StartTunnel(const NetworkDeps& deps);
::client::BasicResponse StopTunnel(const NetworkDeps& deps);
::client::TunnelState GetTunnelState();
::client::NetworkState GetNetworkState(const NetworkDeps& deps);
// The traffic record without the log line.
::client::NetworkState NetworkStateRecord(const NetworkDeps& deps);
Result<::client::NetAdapterCollection> GetNetworkAdapters(const NetworkDeps& deps);
::client::RouteTable GetRouteTable(const NetworkDeps& deps);
::client::VPNInformation GetVPNInformation(const NetworkDeps& deps);
::client::NetworkInformation GetNetworkInformation(const NetworkDeps& deps);

// How many tasks at most do the blocking steps of each timed stream kind, however many streams
// there are: the traffic records of GetNetworkStateStream, the probes and knocks of
// InspectNetwork.
inline constexpr std::size_t kNetworkStateWorkers = 2;
inline constexpr std::size_t kInspectionWorkers = 2;

using NetworkServiceBase = ::client::NetworkService::WithCallbackMethod_GetTunnelStateStream<
    ::client::NetworkService::WithCallbackMethod_GetNetworkStateStream<
        ::client::NetworkService::WithCallbackMethod_InspectNetwork<
            ::client::NetworkService::Service>>>;

// The timed streams wait on `deps.timers` and run their blocking steps on a few tasks shared by
// every stream, so no stream holds a thread of its own.
class NetworkService final : public NetworkServiceBase {
 public:
  // The streams' blocking steps run on tasks started through `spawn` (empty: a task group of the
  // service's own). `records` must outlive the service.
  explicit NetworkService(Diagnostics& records, NetworkDeps deps = NetworkDeps::Defaults(),
                          const tasks::Spawner& spawn = {});
  // Refuses further steps; those running finish first when the tasks are the service's own.
  ~NetworkService() override;
  NetworkService(const NetworkService&) = delete;
  NetworkService& operator=(const NetworkService&) = delete;

  grpc::Status GetTunnelState(grpc::ServerContext* context, const google::protobuf::Empty* request,
                              ::client::TunnelState* response) override;
  grpc::Status StartTunnel(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           ::client::BasicResponse* response) override;
  grpc::Status StopTunnel(grpc::ServerContext* context, const google::protobuf::Empty* request,
                          ::client::BasicResponse* response) override;

  grpc::Status GetNetworkState(grpc::ServerContext* context, const google::protobuf::Empty* request,
                               ::client::NetworkState* response) override;
  grpc::Status GetNetworkAdapters(grpc::ServerContext* context,
                                  const google::protobuf::Empty* request,
                                  ::client::NetAdapterCollection* response) override;
  grpc::Status GetRouteTable(grpc::ServerContext* context, const google::protobuf::Empty* request,
                             ::client::RouteTable* response) override;
  grpc::Status GetVPNInformation(grpc::ServerContext* context,
                                 const google::protobuf::Empty* request,
                                 ::client::VPNInformation* response) override;
  grpc::Status GetNetworkInformation(grpc::ServerContext* context,
                                     const google::protobuf::Empty* request,
                                     ::client::NetworkInformation* response) override;

  grpc::ServerWriteReactor<::client::TunnelState>* GetTunnelStateStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerWriteReactor<::client::NetworkState>* GetNetworkStateStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerWriteReactor<::client::NetworkInspectItem>* InspectNetwork(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;

 private:
  Diagnostics& records_;
  // Shared with the steps, which may still run when a stream is over.
  const std::shared_ptr<const NetworkDeps> deps_;
  tasks::TaskGroup own_tasks_;
  const std::shared_ptr<BlockingSteps> state_steps_;
  const std::shared_ptr<BlockingSteps> inspection_steps_;
};

}  // namespace brim::service
