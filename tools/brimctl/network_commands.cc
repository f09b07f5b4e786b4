// Subcommands of client.NetworkService: start, stop and show the tunnel.
#include <iostream>
#include <string>
#include <vector>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "tools/brimctl/command.h"

namespace brim::ctl {
namespace {

using google::protobuf::Empty;

// The state's name without the enumeration's prefix ("Connected").
std::string TunnelStateName(::client::ConnectionState state) {
  std::string name = ::client::ConnectionState_Name(state);
  constexpr std::string_view kPrefix = "ConnectionState_";
  if (name.rfind(kPrefix, 0) == 0) return name.substr(kPrefix.size());
  return name.empty() ? std::to_string(static_cast<int>(state)) : name;
}

int RunTunnel(Context& ctx, const std::vector<std::string>& args) {
  auto stub = ::client::NetworkService::NewStub(ctx.channel);
  const std::string& action = args[0];
  auto call = ctx.Call();
  if (action == "start" || action == "stop") {
    ::client::BasicResponse reply;
    const grpc::Status status = action == "start" ? stub->StartTunnel(call.get(), Empty(), &reply)
                                                  : stub->StopTunnel(call.get(), Empty(), &reply);
    return ctx.Reply(status, reply);
  }
  if (action == "state") {
    ::client::TunnelState reply;
    const grpc::Status status = stub->GetTunnelState(call.get(), Empty(), &reply);
    if (!status.ok()) return ctx.Failure(status);
    if (ctx.json) {
      std::cout << "{\"vpnState\":" << JsonText(TunnelStateName(reply.vpnstate())) << "}\n";
    } else {
      std::cout << TunnelStateName(reply.vpnstate()) << "\n";
    }
    return kExitOk;
  }
  std::cerr << "brimctl tunnel: unknown action \"" << action << "\" (start, stop or state)\n";
  return kExitUsage;
}

BRIMCTL_SUBCOMMAND(Subcommand{"tunnel", "<start|stop|state>",
                              "start or stop the tunnel, or show its state", 1, 1, RunTunnel});

}  // namespace
}  // namespace brim::ctl
