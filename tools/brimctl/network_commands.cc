// Subcommands of client.NetworkService: the tunnel, and the network inventory and checks.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "platform/calendar_time.h"
#include "tools/brimctl/command.h"
#include "tools/brimctl/health.h"

namespace brim::ctl {
namespace {

using google::protobuf::Empty;

// Prints every later tunnel state until the stream ends or `max` states came (0: no limit).
int WatchTunnel(Context& ctx, ::client::NetworkService::Stub& stub,
                const std::vector<std::string>& args) {
  // With the argument left out, `max` stays 0, which means no limit; an explicit 0 says the same.
  // Text that does not parse and negative numbers are refused before any call is made.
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
    if (ctx.json) {
      // The "stream" member goes in first and the message's own fields are merged in after it, so
      // a reader of the output can tell what kind of record the line is.
      Json line = {{"stream", "tunnelState"}};
      line.update(ToJson(message));
      ctx.Emit(line);
    } else {
      std::cout << "tunnel state: " << TunnelStateName(message.vpnstate()) << std::endl;
    }
    // The count moves only when a limit is set, because && stops at `max > 0`. With max 2, the
    // first state makes `printed` 1 and the loop goes on; the second makes it 2 and ends the
    // watch.
    if (max > 0 && ++printed >= max) {
      // The server may still hold the stream open, so the call is cancelled before Finish, which
      // would otherwise wait for the server to end it. The status is dropped, as it may report
      // just this cancellation.
      call.TryCancel();
      (void)states->Finish();
      return kExitOk;
    }
  }
  const grpc::Status status = states->Finish();
  // A cancelled stream counts as a normal end of the watch; any other error is a failure.
  if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
    return ctx.Failure(status);
  }
  return kExitOk;
}

// "--json" may also follow the action.
std::vector<std::string> TakeJsonFlag(Context& ctx, std::vector<std::string> args) {
  // std::remove moves the kept arguments to the front and returns where the leftovers begin, so
  // repeated flags go at once, and a result other than end() means there was at least one. `up
  // --json` comes back as just `up`. The flag can switch ctx.json on here but never off.
  const auto flag = std::remove(args.begin(), args.end(), std::string("--json"));
  if (flag != args.end()) ctx.json = true;
  args.erase(flag, args.end());
  return args;
}

void PrintVpnInformation(const Context& ctx, const ::client::VPNInformation& info) {
  if (ctx.json) {
    ctx.Emit(ToJson(info));
    return;
  }
  std::cout << "state:   " << TunnelStateName(info.vpnstate()) << "\n";
  std::cout << "address: " << (info.ip().empty() ? "-" : info.ip()) << "\n";
  std::cout << "dns:     " << (info.dns1().empty() ? "-" : info.dns1())
            << (info.dns2().empty() ? "" : ", " + info.dns2()) << "\n";
  std::string remotes;
  for (const auto& remote : info.remote()) remotes += (remotes.empty() ? "" : ", ") + remote;
  std::cout << "gateway: " << (remotes.empty() ? "-" : remotes) << "\n";
}

// Why the tunnel did not come up, from the errors the service recorded during this run, and what
// to do next; on standard error (and as the error object under --json). Returns the exit status.
int ExplainTunnelFailure(const Context& ctx, const std::string& state, std::int64_t since_ms) {
  std::string body;
  std::string error;
  const bool read = DiagnosticsGet(ctx, "/debug/status", body, error, 2);
  // Parsing without exceptions turns a malformed body into a discarded value instead of a throw,
  // and a page that was not read becomes null, so an explanation is still attempted in both cases.
  const auto page = read ? nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false)
                         : nlohmann::json(nullptr);
  const auto errors = ParseLastErrors(page);
  const RunErrors run = ErrorsSince(errors, since_ms);
  TunnelAdvice advice = AdviseTunnelFailure(run);
  // Without the page there are no recorded errors to judge by, so the advice is replaced with one
  // that names the listener's error and points to the log.
  if (!read) {
    advice = {"the service's diagnostics listener was not read (" + error + ")",
              "`brimctl logs` has the service's account of the run"};
  }
  std::cerr << "brimctl: the tunnel did not come up (last state: " << state << "): " << advice.cause
            << "\n"
            << "brimctl: next: " << advice.next << "\n";
  // The advice printed above goes out again as members of the error object. "lastError" is null
  // rather than an empty string when the run has no tunnel error.
  return ctx.Fail(kExitFailedCode, "the tunnel did not come up", advice.next,
                  {{"vpnState", state},
                   {"cause", advice.cause},
                   {"lastError", run.tunnel.empty() ? Json(nullptr) : Json(run.tunnel)}});
}

// Starts the tunnel and follows its state until it is up or has failed; then shows its
// addresses. The stream is opened first so no change between the two calls is missed.
int TunnelUp(Context& ctx, ::client::NetworkService::Stub& stub, Json& shown) {
  // This context serves the stream alone. The other calls get their own from ctx.Call(), since a
  // gRPC ClientContext can be used for a single RPC.
  grpc::ClientContext follow;
  // The supervision gives a start 60 checks of one second, and again after a reconnection.
  follow.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::seconds(std::max(ctx.timeout_seconds, 150)));
  auto states = stub.GetTunnelStateStream(&follow, Empty());
  // Blocks until the server's initial metadata is in. Without this wait the state query could
  // overtake the opening of the stream, and a change in between would be lost.
  states->WaitForInitialMetadata();
  // Asked after the stream is open, so a change after this answer still arrives on it.
  ::client::TunnelState now;
  if (auto s = stub.GetTunnelState(ctx.Call().get(), Empty(), &now); !s.ok()) {
    follow.TryCancel();
    (void)states->Finish();
    return ctx.Failure(s);
  }
  // Three cases follow from this answer: a tunnel that is up needs neither a start nor following,
  // one that is coming up is only followed, and in any other state StartTunnel is called first.
  const bool already_up = now.vpnstate() == ::client::ConnectionState_Connected;
  const bool coming_up = now.vpnstate() == ::client::ConnectionState_Connecting ||
                         now.vpnstate() == ::client::ConnectionState_Reconnecting;
  if (already_up) std::cerr << "tunnel: already up\n";
  if (coming_up) std::cerr << "tunnel: already coming up\n";
  // Errors the service records from here on belong to this run; a second of slack for the
  // clocks' resolution (the service runs on this machine).
  const std::int64_t run_started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count() -
                                      1000;
  if (!already_up && !coming_up) {
    ::client::BasicResponse started;
    auto call = ctx.Call();
    const grpc::Status status = stub.StartTunnel(call.get(), Empty(), &started);
    // There are two ways to fail: the RPC does not go through, or the service answers with a code
    // other than 200. Both close the stream before leaving, and ctx.Reply gives the exit status.
    if (!status.ok() || started.code() != 200) {
      follow.TryCancel();
      (void)states->Finish();
      return ctx.Reply(status, started);
    }
  }
  ::client::TunnelState message;
  ::client::ConnectionState last =
      already_up ? ::client::ConnectionState_Connected : ::client::ConnectionState_Disconnected;
  // For a tunnel that is already up the loop is skipped, since no further change need ever arrive,
  // and `last` leads straight on to the addresses.
  bool ended = already_up;
  while (!ended && states->Read(&message)) {
    last = message.vpnstate();
    // One line redrawn in place on a terminal; a line per state elsewhere (logs keep them all).
    std::cerr << (ctx.terminal ? "\r\033[Ktunnel: " : "tunnel: ") << TunnelStateName(last)
              << (ctx.terminal ? "" : "\n") << std::flush;
    // Connected and Failed end the wait; other states, such as Connecting, keep it going. If the
    // stream ends first, `last` holds the latest state, or Disconnected when none came, and that
    // is handled as a failure below.
    ended = last == ::client::ConnectionState_Connected || last == ::client::ConnectionState_Failed;
  }
  if (ctx.terminal) std::cerr << "\n";
  follow.TryCancel();
  (void)states->Finish();
  if (last != ::client::ConnectionState_Connected) {
    // The start time already includes the second of slack: with the clock at 10,250 ms it is
    // 9,250, so an error stamped in whole seconds as 10,000 still falls within the run.
    return ExplainTunnelFailure(ctx, TunnelStateName(last), run_started_ms);
  }
  ::client::VPNInformation info;
  auto info_call = ctx.Call();
  const grpc::Status info_status = stub.GetVPNInformation(info_call.get(), Empty(), &info);
  if (!info_status.ok()) return ctx.Failure(info_status);
  // The JSON is only stored in `shown`: `tunnel up` emits it as an object of its own, while `up`
  // places it under "tunnel". In text mode the addresses are printed right here and `shown` stays
  // as the caller passed it.
  if (ctx.json) {
    shown = ToJson(info);
    shown["alreadyUp"] = already_up;
  } else {
    PrintVpnInformation(ctx, info);
  }
  return kExitOk;
}

}  // namespace

// Stands outside the unnamed namespace so that other source files can call it, as `up` does for
// its last step. The stub lives until TunnelUp returns, which covers the stream and the calls made
// beside it.
int BringTunnelUp(Context& ctx, Json& shown) {
  auto stub = ::client::NetworkService::NewStub(ctx.channel);
  return TunnelUp(ctx, *stub, shown);
}

namespace {

int RunTunnel(Context& ctx, const std::vector<std::string>& raw_args) {
  // The flag is taken out before anything is counted, so `tunnel --json` still lacks an action,
  // and `watch --json 5` has 5 as args[1].
  const std::vector<std::string> args = TakeJsonFlag(ctx, raw_args);
  if (args.empty()) {
    std::cerr << "brimctl tunnel: an action is needed (up, down, status, start, stop, state or "
                 "watch)\n";
    return kExitUsage;
  }
  auto stub = ::client::NetworkService::NewStub(ctx.channel);
  const std::string& action = args[0];
  if (action != "watch" && args.size() > 1) {
    std::cerr << "brimctl tunnel " << action << ": takes no further argument\n";
    return kExitUsage;
  }
  if (action == "up") {
    Json shown;
    // TunnelUp reports its own failures, so the object is emitted on success alone.
    const int status = TunnelUp(ctx, *stub, shown);
    if (status == kExitOk) ctx.Emit(shown);
    return status;
  }
  // One context is enough because each branch below makes at most one RPC with it. `up` has
  // returned by now since it needs several, and `watch` makes its own, without a deadline.
  auto call = ctx.Call();
  if (action == "status") {
    ::client::VPNInformation info;
    const grpc::Status status = stub->GetVPNInformation(call.get(), Empty(), &info);
    if (!status.ok()) return ctx.Failure(status);
    PrintVpnInformation(ctx, info);
    return kExitOk;
  }
  if (action == "down") {
    ::client::BasicResponse reply;
    return ctx.Reply(stub->StopTunnel(call.get(), Empty(), &reply), reply);
  }
  // `stop` sends the same request as `down`. `start` differs from `up` in that it returns on the
  // service's reply and does not follow the state.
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
      ctx.Emit(ToJson(reply));
    } else {
      std::cout << TunnelStateName(reply.vpnstate()) << "\n";
    }
    return kExitOk;
  }
  if (action == "watch") return WatchTunnel(ctx, *stub, args);
  std::cerr << "brimctl tunnel: unknown action \"" << action
            << "\" (up, down, status, start, stop, state or watch)\n";
  return kExitUsage;
}

// These names are for the text output; a JSON line is built from the item by ToJson. A kind of
// check not listed here prints as "check" instead of being dropped.
const char* InspectName(::client::NetworkInspectItemEnum name) {
  switch (name) {
    case ::client::InspectItem_Connection:
      return "internet reachable";
    case ::client::InspectItem_Gateway_Resolve:
      return "gateway name resolves";
    case ::client::InspectItem_Gateway_Connection:
      return "gateway answers knocks";
    case ::client::InspectItem_Proxy:
      return "no system proxy";
    default:
      return "check";
  }
}

// What a check tried and, when it failed, what to look at; the service's reason in English.
std::string InspectEnglish(const Context& ctx, const ::client::NetworkInspectItem& item) {
  if (std::string english = EnglishText(item.message()); !english.empty()) return english;
  switch (item.name()) {
    case ::client::InspectItem_Connection: {
      // The service names the address it probes on its diagnostics listener.
      std::string probe = "its web probe";
      std::string body;
      std::string error;
      // A listener that cannot be read, a body that is not JSON, and a missing or non-string
      // webProbe all leave the general wording in place, so the hint is a whole sentence either
      // way.
      if (DiagnosticsGet(ctx, "/debug/status", body, error, 2)) {
        const auto page = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (page.is_object() && page.contains("webProbe") && page["webProbe"].is_string()) {
          probe = page["webProbe"].get<std::string>();
        }
      }
      return item.pass() ? "an HTTPS GET of " + probe + " answered 200"
                         : "an HTTPS GET of " + probe +
                               " failed or did not answer 200; check the machine's network and "
                               "proxy";
    }
    case ::client::InspectItem_Proxy:
      return item.pass() ? "no proxy is configured for the gateway's address"
                         : "a system proxy is configured (listed above); the tunnel does not "
                           "go through it";
    // The remaining checks get an empty hint: the text line then has no parentheses, and the JSON
    // line carries an empty "hint".
    default:
      return {};
  }
}

// Prints the four checks as they arrive (the whole run takes at least 6 s).
int NetInspect(Context& ctx, ::client::NetworkService::Stub& stub) {
  grpc::ClientContext call;
  // The checks all arrive on this one call, so its deadline has to cover the whole run; a
  // configured timeout below 90 s is raised to 90.
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::seconds(std::max(ctx.timeout_seconds, 90)));
  auto items = stub.InspectNetwork(&call, Empty());
  ::client::NetworkInspectItem item;
  int failed = 0;
  int passed = 0;
  while (items->Read(&item)) {
    failed += item.pass() ? 0 : 1;
    passed += item.pass() ? 1 : 0;
    const std::string english = InspectEnglish(ctx, item);
    if (ctx.json) {
      Json line = ToJson(item);
      line["hint"] = english;
      ctx.Emit(line);
    } else {
      std::cout << (item.pass() ? "[pass] " : "[FAIL] ") << InspectName(item.name())
                << (item.message().empty() ? "" : ": " + item.message())
                << (english.empty() ? "" : " (" + english + ")") << std::endl;
    }
  }
  const grpc::Status status = items->Finish();
  // A stream that broke off is reported as a failed call, without the summary, because the counts
  // would cover only part of the run.
  if (!status.ok()) return ctx.Failure(status);
  // The same object serves both ways out: emitted by itself when no check failed, attached to the
  // error object otherwise. Three passes and one failure give passed 3, failed 1 and the error "1
  // of the network checks failed".
  const Json summary = {{"summary", {{"passed", passed}, {"failed", failed}}}};
  if (failed == 0) {
    ctx.Emit(summary);
    return kExitOk;
  }
  return ctx.Fail(kExitFailedCode, std::to_string(failed) + " of the network checks failed",
                  "each check's hint says what was tried and what to look at", summary);
}

// `stamped` marks the records of a watch: JSON gets the "stream" member, text gets the local time
// of printing. A single reading has neither.
void PrintStats(const Context& ctx, const ::client::NetworkState& stats, bool stamped) {
  if (ctx.json) {
    Json line = stamped ? Json{{"stream", "networkState"}} : Json::object();
    line.update(ToJson(stats));
    ctx.Emit(line);
    return;
  }
  if (stamped) {
    const std::time_t now = std::time(nullptr);
    const std::tm local = platform::LocalTime(now);
    std::cout << std::put_time(&local, "%H:%M:%S") << "  ";
  }
  std::cout << "in " << stats.bytesin() << " B  out " << stats.bytesout() << " B  ping "
            << stats.ping() << " ms" << std::endl;
}

// The tunnel adapter's counters once, or every 3 s with --watch (COUNT records, 0: no limit).
int NetStats(Context& ctx, ::client::NetworkService::Stub& stub,
             const std::vector<std::string>& args) {
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool watch = TakeFlag(rest, "--watch");
  int max = 0;
  // With --watch taken out, COUNT is all that may remain. `stats --watch 5` leaves "5" and sets
  // max to 5; `stats 5` is refused for want of --watch before the number is even parsed; two
  // leftover arguments are refused as well.
  if (rest.size() > 1 || (!rest.empty() && (!watch || !ParseInt(rest[0], max) || max < 0))) {
    std::cerr << "brimctl net stats: COUNT needs --watch and a whole number"
              << (rest.empty() ? "" : ", not \"" + rest[0] + "\"") << "\n";
    return kExitUsage;
  }
  if (!watch) {
    ::client::NetworkState stats;
    auto call = ctx.Call();
    const grpc::Status status = stub.GetNetworkState(call.get(), Empty(), &stats);
    if (!status.ok()) return ctx.Failure(status);
    PrintStats(ctx, stats, false);
    return kExitOk;
  }
  grpc::ClientContext call;  // a watch runs until stopped
  auto records = stub.GetNetworkStateStream(&call, Empty());
  ::client::NetworkState stats;
  int printed = 0;
  while (records->Read(&stats)) {
    PrintStats(ctx, stats, true);
    if (max > 0 && ++printed >= max) {
      // Ends the stream as WatchTunnel does: cancel first, so that Finish need not wait for the
      // server.
      call.TryCancel();
      (void)records->Finish();
      return kExitOk;
    }
  }
  const grpc::Status status = records->Finish();
  if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
    return ctx.Failure(status);
  }
  return kExitOk;
}

int NetAdapters(Context& ctx, ::client::NetworkService::Stub& stub) {
  ::client::NetAdapterCollection adapters;
  auto call = ctx.Call();
  const grpc::Status status = stub.GetNetworkAdapters(call.get(), Empty(), &adapters);
  // Failures and JSON output both go through ctx.Reply, so the table below is printed only for a
  // good answer in text mode.
  if (!status.ok() || ctx.json) return ctx.Reply(status, adapters);
  // std::left stays in force on the stream, but setw holds for the next item only and is repeated
  // before each column. The widths here must match those in the loop, or headings and values drift
  // apart.
  std::cout << std::left << std::setw(6) << "INDEX" << std::setw(32) << "NAME" << std::setw(9)
            << "TYPE" << std::setw(17) << "IPV4" << std::setw(18) << "MAC" << std::setw(16)
            << "GATEWAY"
            << "DNS\n";
  for (const auto& a : adapters.adapters()) {
    std::string dns = a.dns1();
    if (!a.dns2().empty()) dns += "," + a.dns2();
    // The " *" of a primary adapter is joined to the name before setw applies, so it counts
    // towards the 32 columns. A longer name is not cut; it pushes the rest of its row to the
    // right.
    std::cout << std::setw(6) << a.index() << std::setw(32) << a.name() + (a.primary() ? " *" : "")
              << std::setw(9) << a.type() << std::setw(17) << (a.ipv4().empty() ? "-" : a.ipv4())
              << std::setw(18) << (a.macaddress().empty() ? "-" : a.macaddress()) << std::setw(16)
              << (a.gateway().empty() ? "-" : a.gateway()) << (dns.empty() ? "-" : dns) << "\n";
  }
  return kExitOk;
}

int NetRoutes(Context& ctx, ::client::NetworkService::Stub& stub) {
  ::client::RouteTable table;
  auto call = ctx.Call();
  const grpc::Status status = stub.GetRouteTable(call.get(), Empty(), &table);
  if (!status.ok() || ctx.json) return ctx.Reply(status, table);
  std::cout << std::left << std::setw(18) << "DESTINATION" << std::setw(18) << "MASK"
            << std::setw(18) << "GATEWAY"
            << "INTERFACE\n";
  for (const auto& route : table.routes()) {
    std::cout << std::setw(18) << route.destination() << std::setw(18) << route.mask()
              << std::setw(18) << route.gateway() << route.interface() << "\n";
  }
  return kExitOk;
}

int RunNet(Context& ctx, const std::vector<std::string>& raw_args) {
  const std::vector<std::string> args = TakeJsonFlag(ctx, raw_args);
  if (args.empty()) {
    std::cerr << "brimctl net: an action is needed (inspect, adapters, routes, info or stats)\n";
    return kExitUsage;
  }
  auto stub = ::client::NetworkService::NewStub(ctx.channel);
  const std::string& action = args[0];
  // `stats` has arguments of its own and checks them itself, so it is handed over before the test
  // that refuses extra ones.
  if (action == "stats") return NetStats(ctx, *stub, args);
  if (args.size() > 1) {
    std::cerr << "brimctl net " << action << ": takes no further argument\n";
    return kExitUsage;
  }
  if (action == "inspect") return NetInspect(ctx, *stub);
  if (action == "adapters") return NetAdapters(ctx, *stub);
  if (action == "routes") return NetRoutes(ctx, *stub);
  if (action == "info") {
    ::client::NetworkInformation info;
    auto call = ctx.Call();
    return ctx.Reply(stub->GetNetworkInformation(call.get(), Empty(), &info), info);
  }
  std::cerr << "brimctl net: unknown action \"" << action
            << "\" (inspect, adapters, routes, info or stats)\n";
  return kExitUsage;
}

BRIMCTL_SUBCOMMAND(Subcommand{
    "tunnel", "<up|down|status|start|stop|state|watch> [max-messages]",
    "bring the tunnel up (following it until connected) or down, show it, or follow its state", 1,
    3, RunTunnel});
BRIMCTL_SUBCOMMAND(Subcommand{"net",
                              "<inspect|adapters|routes|info|stats [--watch [COUNT]]>",
                              "check the network, list adapters and routes, show traffic",
                              1,
                              2,
                              RunNet,
                              "",
                              true,
                              {{"watch", "with `stats`: a record every 3 s", false}}});

}  // namespace
}  // namespace brim::ctl
