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

// Prints every later tunnel state until the stream ends or `max` states came (0: no limit).
int WatchTunnel(Context& ctx, ::client::NetworkService::Stub& stub,
                const std::vector<std::string>& args) {
  int max = 0;
  if (args.size() > 1 && (!ParseInt(args[1], max) || max < 0)) {
    std::cerr << "brimctl tunnel watch: max-messages must be a whole number, not \"" << args[1]
              << "\"\n";
    return kExitUsage;
  }
  grpc::ClientContext call;  // no deadline: a watch runs until stopped
  auto states = stub.GetTunnelStateStream(&call, Empty());
  ::client::TunnelState message;
  int printed = 0;
  while (states->Read(&message)) {
    const std::string name = TunnelStateName(message.vpnstate());
    if (ctx.json) {
      std::cout << "{\"stream\":\"tunnel state\",\"value\":" << JsonText(name) << "}" << std::endl;
    } else {
      std::cout << "tunnel state: " << name << std::endl;
    }
    if (max > 0 && ++printed >= max) {
      call.TryCancel();
      (void)states->Finish();
      return kExitOk;
    }
  }
  const grpc::Status status = states->Finish();
  if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
    return ctx.Failure(status);
  }
  return kExitOk;
}

int RunTunnel(Context& ctx, const std::vector<std::string>& args) {
  auto stub = ::client::NetworkService::NewStub(ctx.channel);
  const std::string& action = args[0];
  if (action != "watch" && args.size() > 1) {
    std::cerr << "brimctl tunnel " << action << ": takes no further argument\n";
    return kExitUsage;
  }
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
  if (action == "watch") return WatchTunnel(ctx, *stub, args);
  std::cerr << "brimctl tunnel: unknown action \"" << action
            << "\" (start, stop, state or watch)\n";
  return kExitUsage;
}

BRIMCTL_SUBCOMMAND(Subcommand{"tunnel", "<start|stop|state|watch> [max-messages]",
                              "start or stop the tunnel, show its state, or follow its changes", 1,
                              2, RunTunnel});

}  // namespace
}  // namespace brim::ctl
