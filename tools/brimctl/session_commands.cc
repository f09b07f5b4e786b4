// `status`, `up` and `down`: the session as a whole, from several calls and the diagnostics
// listener. Where no call tells something, it is shown as unknown rather than guessed.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "platform/calendar_time.h"
#include "platform/strings.h"
#include "tools/brimctl/args.h"
#include "tools/brimctl/command.h"
#include "tools/brimctl/health.h"
#include "tools/brimctl/token.h"

namespace brim::ctl {
namespace {

using google::protobuf::Empty;

// A diagnostics page as JSON; null when it cannot be read.
Json DiagnosticsPage(const Context& ctx, const std::string& path) {
  std::string body;
  std::string error;
  if (!DiagnosticsGet(ctx, path, body, error, 2)) return nullptr;
  auto page = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  // A body that does not parse yields a discarded value, which is not an object, so bad JSON,
  // arrays and plain values come back as null just like an unread page. Callers have one case to
  // test.
  return page.is_object() ? page : Json(nullptr);
}

Json TextOrNull(const Json& page, const char* name) {
  // A null page, a missing member and a member of another type all give null, the value the JSON
  // output uses for unknown.
  if (page.is_object() && page.contains(name) && page[name].is_string()) return page[name];
  return nullptr;
}

std::string Shown(const Json& value, const std::string& unknown = "unknown") {
  // A string is returned bare, since dump would put it in quotes. Other values appear as their
  // JSON text, so the number 53 becomes "53".
  if (value.is_null()) return unknown;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string LocalTime(std::int64_t epoch) {
  const auto seconds = static_cast<std::time_t>(epoch);
  const std::tm local = platform::LocalTime(seconds);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Gathers the session's state: the service's own answers first, then the diagnostics pages.
// A call that fails ends the command (the service is not there); a page that cannot be read
// only leaves its fields unknown.
int Status(Context& ctx, const std::vector<std::string>& /*args*/) {
  auto user = ::client::UserService::NewStub(ctx.channel);
  auto client = ::client::ClientService::NewStub(ctx.channel);
  auto network = ::client::NetworkService::NewStub(ctx.channel);
  auto baseline = ::client::BaselineService::NewStub(ctx.channel);

  ::client::UserState state;
  // Asked by itself first: when the service is not there, the command ends after one failed call
  // instead of six.
  if (auto s = user->GetUserState(ctx.Call().get(), Empty(), &state); !s.ok()) {
    return ctx.Failure(s);
  }
  ::client::GlobalBrowserPolicy policy;
  ::client::ServerAddress server;
  ::client::PortalAddress portal;
  ::client::VPNInformation vpn;
  ::client::BaselinePolicy items;
  // The braced list makes all five calls before the loop looks at the first status, and no reply
  // is used until all statuses have passed. Each call takes a fresh context, because a gRPC
  // ClientContext serves a single RPC.
  for (const auto& s : {user->GetGlobalBrowserPolicy(ctx.Call().get(), Empty(), &policy),
                        client->GetServerAddress(ctx.Call().get(), Empty(), &server),
                        client->GetPortalAddress(ctx.Call().get(), Empty(), &portal),
                        network->GetVPNInformation(ctx.Call().get(), Empty(), &vpn),
                        baseline->GetBaselinePolicy(ctx.Call().get(), Empty(), &items)}) {
    if (!s.ok()) return ctx.Failure(s);
  }
  const Json service = DiagnosticsPage(ctx, "/debug/status");
  const Json dns = DiagnosticsPage(ctx, "/debug/dns");

  // The token is read for its claims only; it is never printed.
  const auto claims = ReadClaims(state.usertoken());
  // One reading of the clock serves both outputs, so "expiresInSeconds" and the text's remaining
  // time or "expired" cannot disagree.
  const std::int64_t now = std::time(nullptr);
  int passed = 0;
  int failed = 0;
  int repairable = 0;
  // `repairable` counts within the failed items. Ten items, seven of them passed and two of the
  // other three with a non-zero repair value, give 7, 3 and 2.
  for (const auto& item : items.items()) {
    if (item.result()) {
      ++passed;
    } else {
      ++failed;
      repairable += item.repair() != 0 ? 1 : 0;
    }
  }
  std::vector<std::string> dns_servers;
  for (const auto& d : {vpn.dns1(), vpn.dns2()}) {
    if (!d.empty()) dns_servers.push_back(d);
  }

  // The object is built in text mode too, and the lines printed further down read several values
  // back from it, so a key or type changed here must be changed there as well.
  Json out;
  out["loginState"] = LoginStateName(state.loginstate());
  out["user"] = claims && !claims->user.empty() ? Json(claims->user) : Json(nullptr);
  // The token itself is reduced to whether there is one. An expiry 60 s in the past gives an
  // expiresInSeconds of -60; claims that could not be read, or that hold no expiry, give null for
  // both members.
  out["token"] = {{"present", !state.usertoken().empty()},
                  {"expires", claims && claims->expires ? Json(*claims->expires) : Json(nullptr)},
                  {"expiresInSeconds",
                   claims && claims->expires ? Json(*claims->expires - now) : Json(nullptr)}};
  // A knock that succeeded leaves the portal's address behind; a logout clears it.
  out["gateway"] = {{"server", server.server()},
                    {"port", server.port()},
                    {"knock", portal.address().empty() ? "unknown" : "ok"},
                    {"portal", portal.address()}};
  out["managementChannel"] = TextOrNull(service, "managementChannel");
  out["tunnel"] = {{"state", TunnelStateName(vpn.vpnstate())},
                   {"address", vpn.ip()},
                   {"dns", dns_servers},
                   {"remotes", std::vector<std::string>(vpn.remote().begin(), vpn.remote().end())}};
  out["dnsMode"] = TextOrNull(dns, "mode");
  out["browserPolicy"] = policy.policy();
  out["baseline"] = {{"items", items.items_size()},
                     {"passed", passed},
                     {"failed", failed},
                     {"repairable", repairable}};
  // Each key is present from the start, with null for what is not known, so the JSON has the same
  // members whether or not the listener was read.
  Json svc = {{"version", TextOrNull(service, "version")},
              {"uptimeSeconds", nullptr},
              {"build", TextOrNull(service, "build")},
              {"controlApiPort", nullptr},
              {"diagnosticsPort", nullptr}};
  // Calling value() on a null page would throw, hence this test. A page without "ports" yields an
  // empty object, and both port members then stay null.
  if (service.is_object()) {
    if (service.contains("uptimeSeconds") && service["uptimeSeconds"].is_number()) {
      svc["uptimeSeconds"] = service["uptimeSeconds"];
    }
    const Json ports = service.value("ports", Json::object());
    if (ports.contains("controlApi")) svc["controlApiPort"] = ports["controlApi"];
    if (ports.contains("diagnostics")) svc["diagnosticsPort"] = ports["diagnostics"];
  }
  out["service"] = svc;
  // The newest error the service recorded, and what is wrong now: from the service's own
  // records, nothing guessed.
  const auto errors = ParseLastErrors(service);
  const auto newest = NewestError(errors);
  // null: none recorded, or the listener was not read (the service's fields say which).
  out["lastError"] = nullptr;
  if (newest) {
    out["lastError"] = {{"subsystem", newest->subsystem},
                        {"text", newest->text},
                        {"timeMs", newest->time_ms},
                        {"time", newest->time_text}};
  }
  const auto channel = TextOrNull(service, "managementChannel");
  // When the page did not give the channel's state, nullopt is passed, which keeps "unknown" apart
  // from any state the service could name.
  const auto warnings = HealthWarnings(
      {LoginStateName(state.loginstate()),
       channel.is_string() ? std::optional<std::string>(channel.get<std::string>()) : std::nullopt,
       TunnelStateName(vpn.vpnstate()), errors});
  out["warnings"] = warnings;

  if (ctx.json) {
    ctx.Emit(out);
    return kExitOk;
  }
  auto line = [](const std::string& label, const std::string& value) {
    std::string padded = label + ":";
    // Pads to 13 characters, or to one blank after the colon if that is longer: "user:" grows from
    // 5 to 13 and "login state:" from 12 to 13, so the values line up in one column.
    padded.resize(std::max<size_t>(padded.size() + 1, 13), ' ');
    std::cout << padded << value << "\n";
  };
  line("login state", out["loginState"].get<std::string>());
  line("user", Shown(out["user"], "-"));
  std::string token = "none";
  // Three outcomes: "none" without a token, "set (expiry unknown)" when the claims give no expiry,
  // otherwise the local time with the time left or "expired". An expiry equal to `now` counts as
  // expired.
  if (!state.usertoken().empty()) {
    token = claims && claims->expires
                ? "expires " + LocalTime(*claims->expires) + " (" +
                      (*claims->expires > now ? "in " + Duration(*claims->expires - now)
                                              : std::string("expired")) +
                      ")"
                : "set (expiry unknown)";
  }
  line("token", token);
  // The knock result is read back from the JSON object so that both outputs say the same. The
  // portal is added only when there is an address for it.
  line("gateway", server.server().empty()
                      ? "not set"
                      : server.server() + ":" + std::to_string(server.port()) +
                            " (knock: " + out["gateway"]["knock"].get<std::string>() +
                            (portal.address().empty() ? "" : ", portal " + portal.address()) + ")");
  line("channel", Shown(out["managementChannel"]));
  std::string tunnel = TunnelStateName(vpn.vpnstate());
  if (!vpn.ip().empty()) tunnel += ", address " + vpn.ip();
  if (!dns_servers.empty()) {
    tunnel += ", dns " + dns_servers[0] + (dns_servers.size() > 1 ? " " + dns_servers[1] : "");
  }
  line("tunnel", tunnel);
  line("dns mode", Shown(out["dnsMode"]));
  line("baseline", items.items_size() == 0
                       ? "no items"
                       : std::to_string(passed) + " passed, " + std::to_string(failed) +
                             " failed, " + std::to_string(repairable) + " repairable");
  line("policy", policy.policy().empty() ? "-" : policy.policy());
  std::string about = Shown(svc["version"]);
  // "build" is either null or a string, because TextOrNull lets nothing else through, so reading
  // it as a string cannot meet another type.
  if (!svc["build"].is_null()) about += " (" + svc["build"].get<std::string>() + ")";
  if (svc["uptimeSeconds"].is_number()) {
    about += ", up " + Duration(svc["uptimeSeconds"].get<std::int64_t>());
  }
  // The ports were copied from the page without a type check, so they are tested here; the text
  // names both or neither.
  if (svc["controlApiPort"].is_number() && svc["diagnosticsPort"].is_number()) {
    about += ", ports " + svc["controlApiPort"].dump() + " (control API) and " +
             svc["diagnosticsPort"].dump() + " (diagnostics)";
  }
  if (service.is_null()) about += " (diagnostics listener at " + ctx.diag_address + " not read)";
  line("service", about);
  // "unknown" means the listener was not read, while "none" means it was read and no error was
  // found in it. The two must not be merged, or a silent listener would look like a clean record.
  std::string last = "unknown";
  if (!service.is_null()) {
    last = newest ? newest->subsystem + " at " + newest->time_text + ": " + newest->text : "none";
  }
  line("last error", last);
  for (const auto& warning : warnings) std::cout << "warning: " << warning << "\n";
  return kExitOk;
}

// Why a step of `up` or `down` failed: the members of its error object.
struct StepFailure {
  // Step fills this in when a step fails and leaves it alone otherwise; FailStep then adds the
  // list of steps and hands the members to ctx.Fail.
  int exit_code = kExitOk;
  std::string error;
  std::string hint;
  Json extra = Json::object();
};

// One step of `up`/`down`: its line on standard error (and the reply's hint when it failed), its
// entry in `steps`. False when it failed, with `failure` saying why.
bool Step(const Context& ctx, const std::string& label, const std::string& name,
          const grpc::Status& status, const ::client::BasicResponse& reply, Json& steps,
          StepFailure& failure) {
  // The call itself failed, so there is no reply to quote: exit code and hint come from
  // ctx.Diagnose, and the entry in `steps` has "error" where an answered step has its reply code.
  if (!status.ok()) {
    std::cerr << label << ": failed\n";
    const Advice advice = ctx.Diagnose(status);
    std::cerr << "brimctl: " << advice.text << "\n";
    failure = {advice.exit_code, status.error_message(), advice.text, {{"step", name}}};
    steps.push_back({{"step", name}, {"error", status.error_message()}});
    return false;
  }
  std::cerr << label << ": " << reply.code() << " " << reply.message() << "\n";
  // The entry is added before the code is judged, so a refused step is listed too. A call that
  // went through but was answered with 500, say, is recorded here and then fails the test for 200
  // below.
  steps.push_back({{"step", name}, {"replyCode", reply.code()}, {"message", reply.message()}});
  if (reply.code() != 200) {
    const std::string hint = ctx.Hint(reply.code(), reply.message());
    if (!hint.empty()) std::cerr << "brimctl: " << hint << "\n";
    failure = {
        kExitFailedCode, reply.message(), hint, {{"step", name}, {"replyCode", reply.code()}}};
    return false;
  }
  return true;
}

// The error object of a failed step, with the steps taken so far.
int FailStep(const Context& ctx, StepFailure failure, const Json& steps) {
  failure.extra["steps"] = steps;
  return ctx.Fail(failure.exit_code, failure.error, failure.hint, failure.extra);
}

// Uses the same "step" member as the entries Step writes, so a script walking the list finds a
// skipped step in its usual place, with the reason instead of a reply.
Json Skipped(const std::string& name, const std::string& why) {
  return {{"step", name}, {"skipped", why}};
}

// The token file: the access token on its first line, the refresh token on the second (may be
// left out).
bool ReadTokenFile(const std::string& path, std::string& token, std::string& refresh) {
  std::ifstream in(path);
  if (!in || !std::getline(in, token)) return false;
  // A missing second line is no error: the refresh token is then empty. Clearing it makes sure
  // nothing the caller's string held before is left in it.
  if (!std::getline(in, refresh)) refresh.clear();
  // Trailing blanks and carriage returns go, so files with Windows line ends work: "abc" followed
  // by a blank and a carriage return becomes "abc". Leading blanks and tabs are kept.
  auto trim = [](std::string& text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  };
  trim(token);
  trim(refresh);
  return !token.empty();
}

// Host names compare without regard to letter case; addresses as written.
bool SameGateway(const std::string& host, int port, const HostPort& wanted) {
  return port == wanted.port && platform::EqualsIgnoreCase(host, wanted.host);
}

// Looks at the arguments alone, without opening the token file or calling the service. Up parses
// them again for itself and does not rely on this having run.
bool CheckUp(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  for (const auto& arg : args) {
    // Stopping at the first option keeps the token's file name out of the server arguments: `gw
    // 443 --token t.txt` leaves `gw` and `443`.
    if (arg.rfind("--", 0) == 0) break;  // options come after the positional arguments
    positional.push_back(arg);
  }
  HostPort gateway;
  std::string error;
  if (!ParseServer(positional, gateway, error)) {
    std::cerr << "brimctl up: " << error << "\n";
    return false;
  }
  if (std::find(args.begin(), args.end(), "--token") == args.end()) {
    std::cerr << "brimctl up: --token FILE is needed (the access token on its first line, the "
                 "refresh token on its second)\n";
    return false;
  }
  return true;
}

int Up(Context& ctx, const std::vector<std::string>& raw_args) {
  std::vector<std::string> args = raw_args;
  // The options and their values are taken out first because ParseServer gets whatever is left as
  // the server arguments.
  const bool no_tunnel = TakeFlag(args, "--no-tunnel");
  std::string token_file;
  if (!TakeValue(args, "--token", token_file)) {
    std::cerr << "brimctl up: --token FILE is needed (the access token on its first line, the "
                 "refresh token on its second)\n";
    return kExitUsage;
  }
  HostPort gateway;
  std::string error;
  if (!ParseServer(args, gateway, error)) {
    std::cerr << "brimctl up: " << error << "\n";
    return kExitUsage;
  }
  std::string token;
  std::string refresh;
  // The file is read before the first call, so a wrong path ends the command with the gateway and
  // the session untouched.
  if (!ReadTokenFile(token_file, token, refresh)) {
    std::cerr << "brimctl up: cannot read a token from " << token_file << "\n";
    return kExitUsage;
  }
  // The total appears in the labels: the first step reads "[1/4]" normally and "[1/3]" with
  // --no-tunnel.
  const int steps = no_tunnel ? 3 : 4;
  auto label = [steps](int n, const std::string& what) {
    return "[" + std::to_string(n) + "/" + std::to_string(steps) + "] " + what;
  };
  auto client = ::client::ClientService::NewStub(ctx.channel);
  auto user = ::client::UserService::NewStub(ctx.channel);
  Json done_steps = Json::array();
  StepFailure failure;

  // A session stays with the gateway it was made with: re-pointing the address under it would
  // leave a status naming a gateway nobody talks to.
  ::client::UserState state;
  if (auto s = user->GetUserState(ctx.Call().get(), Empty(), &state); !s.ok()) {
    return ctx.Failure(s);
  }
  const std::string wanted = gateway.host + ":" + std::to_string(gateway.port);
  // A login still in progress counts as a session too, so the gateway is not changed under it
  // either.
  const bool in_session = state.loginstate() == ::client::UserLoginState_Login ||
                          state.loginstate() == ::client::UserLoginState_LogingIn;
  if (in_session) {
    ::client::ServerAddress current;
    if (auto s = client->GetServerAddress(ctx.Call().get(), Empty(), &current); !s.ok()) {
      return ctx.Failure(s);
    }
    // A different gateway is refused before anything has been set or sent, so the running session
    // goes on unchanged.
    if (!SameGateway(current.server(), current.port(), gateway)) {
      const std::string through = current.server() + ":" + std::to_string(current.port());
      std::cerr << "brimctl up: already logged in through the gateway " << through
                << "; run `brimctl down` first to change to " << wanted << "\n";
      return ctx.Fail(kExitFailedCode, "already logged in through the gateway " + through,
                      "run `brimctl down` first to change to " + wanted, {{"gateway", through}});
    }
    std::cerr << label(1, "gateway " + wanted) << ": already set\n";
    done_steps.push_back(Skipped("gateway", "already set"));
  } else {
    ::client::ServerAddress address;
    address.set_server(gateway.host);
    address.set_port(gateway.port);
    ::client::BasicResponse set_reply;
    // `reply` is passed by reference and read inside Step, after the call in the same argument
    // list has filled it. Passing a copy of the message instead could hand over the state from
    // before the call.
    if (!Step(ctx, label(1, "gateway " + wanted), "gateway",
              client->SetServerAddress(ctx.Call().get(), address, &set_reply), set_reply,
              done_steps, failure)) {
      return FailStep(ctx, failure, done_steps);
    }
  }
  ::client::BasicResponse reply;
  // Only a completed login skips these two steps. With one in progress the gateway step is
  // skipped, but the knock is made again and the token from the file is sent.
  if (state.loginstate() == ::client::UserLoginState_Login) {
    std::cerr << label(2, "knock") << ": skipped, already logged in\n"
              << label(3, "login") << ": skipped, already logged in\n";
    done_steps.push_back(Skipped("knock", "already logged in"));
    done_steps.push_back(Skipped("login", "already logged in"));
  } else {
    reply.Clear();
    if (!Step(ctx, label(2, "knock"), "knock",
              user->SecurityAuth(ctx.Call().get(), Empty(), &reply), reply, done_steps, failure)) {
      return FailStep(ctx, failure, done_steps);
    }
    // The state stream is opened before the token goes out, so the answer cannot be missed.
    grpc::ClientContext follow;
    // Covers sending the token as well as waiting for the outcome: a configured 10 s is raised to
    // 20, while 60 s stays 60.
    follow.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::seconds(std::max(ctx.timeout_seconds, 20)));
    auto states = user->GetUserStateStream(&follow, Empty());
    states->WaitForInitialMetadata();
    ::client::SetTokenRequest request;
    request.set_token(token);
    request.set_refreshtoken(refresh);
    reply.Clear();
    // A reply of 200 does not yet mean the login succeeded; the outcome is taken from the state
    // stream below. When this step fails, the stream is cancelled so that Finish does not wait for
    // it.
    if (!Step(ctx, label(3, "login"), "login",
              user->SetUserToken(ctx.Call().get(), request, &reply), reply, done_steps, failure)) {
      follow.TryCancel();
      (void)states->Finish();
      return FailStep(ctx, failure, done_steps);
    }
    ::client::UserState change;
    ::client::UserLoginState last = ::client::UserLoginState_LogingIn;
    // `last` starts as LogingIn so that the loop is entered, and the first other state ends it. If
    // the stream ends or its deadline passes before that, `last` is still LogingIn and the login
    // is reported as not accepted.
    while (last == ::client::UserLoginState_LogingIn && states->Read(&change)) {
      last = change.loginstate();
    }
    follow.TryCancel();
    (void)states->Finish();
    std::cerr << label(3, "login") << ": " << LoginStateName(last) << "\n";
    if (last != ::client::UserLoginState_Login) {
      std::cerr << "brimctl: the gateway did not accept the login (state " << LoginStateName(last)
                << "); check the token, and the service log\n";
      return ctx.Fail(kExitFailedCode, "the gateway did not accept the login",
                      "check the token, and the service log",
                      {{"loginState", LoginStateName(last)}, {"steps", done_steps}});
    }
  }
  // The login state can be a constant because both paths to this point have a completed login
  // behind them. "tunnel" stays null with --no-tunnel; otherwise BringTunnelUp receives it by
  // reference and fills it in under --json.
  Json done = {
      {"gateway", wanted}, {"loginState", "Login"}, {"steps", done_steps}, {"tunnel", nullptr}};
  if (no_tunnel) {
    ctx.Emit(done);
    return kExitOk;
  }
  std::cerr << label(4, "tunnel") << "\n";
  const int status = BringTunnelUp(ctx, done["tunnel"]);
  // A failed BringTunnelUp has already reported its error, so the summary is left out and only its
  // exit status is passed on.
  if (status == kExitOk) ctx.Emit(done);
  return status;
}

int Down(Context& ctx, const std::vector<std::string>& /*args*/) {
  auto network = ::client::NetworkService::NewStub(ctx.channel);
  auto user = ::client::UserService::NewStub(ctx.channel);
  Json steps = Json::array();
  StepFailure failure;
  // Takes the logout's failure when the tunnel step failed as well, so that `failure` still names
  // the first thing that went wrong. The second one is not lost: its entry is in `steps`.
  StepFailure logout_failure;
  ::client::BasicResponse reply;
  const bool stopped =
      Step(ctx, "[1/2] tunnel down", "tunnelDown",
           network->StopTunnel(ctx.Call().get(), Empty(), &reply), reply, steps, failure);
  reply.Clear();
  // The logout is tried even when the tunnel call failed: it stops the tunnel too.
  const bool out =
      Step(ctx, "[2/2] logout", "logout", user->Logout(ctx.Call().get(), Empty(), &reply), reply,
           steps, stopped ? failure : logout_failure);
  // One failed step is enough to fail the command: a stopped tunnel with a refused logout still
  // gives an error, and `steps` shows which half was done.
  if (!stopped || !out) return FailStep(ctx, failure, steps);
  ctx.Emit({{"steps", steps}});
  return kExitOk;
}

BRIMCTL_SUBCOMMAND(Subcommand{
    "status", "", "show the session in one screen: service, gateway, login, tunnel, baseline", 0, 0,
    Status});
// CheckUp is registered beside Up and applies the same rules for the server and the presence of
// --token; a change to the accepted arguments has to be made in both.
BRIMCTL_SUBCOMMAND(Subcommand{
    "up",
    "<server> <port> | <server:port>",
    "set the gateway, knock, log in with a token, bring the tunnel up",
    1,
    2,
    Up,
    "",
    true,
    {{"token", "file: the access token, the refresh token on line 2", true},
     {"no-tunnel", "stop after the login", false}},
    CheckUp});
BRIMCTL_SUBCOMMAND(Subcommand{"down", "", "bring the tunnel down and log out", 0, 0, Down});

}  // namespace
}  // namespace brim::ctl
