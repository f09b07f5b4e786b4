// gatewaysim: a gateway stand-in for the demo and manual runs.
//
//   gatewaysim --cert server.pem --key server.key [--host 127.0.0.1] [--udp-port N]
//              [--tls-port N] [--knock-reply knock.json] [--token-reply token.json]
//              [--vpn-port N [--vpn-net 198.19.0.0/24] [--vpn-apps NET,...] [--openvpn PATH]]
//              [--app-addr HOST:PORT [--vpn-app-names NAME,... [--dns-addr HOST:PORT]]]
//
//   gatewaysim --print-token NAME
//
// prints a portal-style token for the user NAME (claims "user_name" and "exp", a day from now;
// the simulator checks no signature) and a refresh token, one a line: the file `brimctl up
// --token FILE` reads.
//
// Reply files hold the protobuf JSON form of AuthorizationResponse and AuthTokenResp; without
// them built-in replies are used. Runs until SIGINT or SIGTERM.
//
// With --vpn-port the simulator runs an OpenVPN server (a child that never outlives it) on
// --host and that UDP port, with a PKI of its own, and its token reply carries the client's
// credentials, the endpoint, the client address and the application networks (--vpn-apps, by
// default the /24 around --app-addr). If openvpn ends, it stays down until the simulator gets
// SIGUSR1, which (re)starts it. With --app-addr an HTTP server answers GET / on that address.
// --vpn-app-names adds application names to the token reply's apps; with --dns-addr a resolver
// there answers those names ("*.x" for every name below x) with the application's address.
//
// Lines on standard output that say when each part is ready:
//   gatewaysim: knock udp H:P, management tls H:P
//   gatewaysim: app http://H:P/ ready
//   gatewaysim: resolver udp H:P ready
//   gatewaysim: vpn server ready udp H:P pid N      (after every (re)start)
//   gatewaysim: vpn server exited (HOW)
//   gatewaysim: openvpn: LINE                         (the server's own output)
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/brimctl/args.h"
#include "tools/gatewaysim/app_resolver.h"
#include "tools/gatewaysim/app_server.h"
#include "tools/gatewaysim/gateway_sim.h"
#include "tools/gatewaysim/vpn_server.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t restart_requested = 0;

void OnSignal(int) { stop_requested = 1; }
void OnRestart(int) { restart_requested = 1; }

// "HOST:PORT" with a port in 1..65535.
bool SplitHostPort(const std::string& text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(port_text);
  host = text.substr(0, colon);
  return port > 0 && port <= 65535;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The /24 network that holds an IPv4 address ("198.19.1.1" -> "198.19.1.0/24").
std::string NetworkAround(const std::string& address) {
  auto dot = address.rfind('.');
  return dot == std::string::npos ? address : address.substr(0, dot) + ".0/24";
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

template <typename T>
bool ReadJson(const std::string& path, T& message) {
  std::string text;
  if (!ReadFile(path, text)) {
    std::cerr << "cannot read " << path << "\n";
    return false;
  }
  auto status = google::protobuf::util::JsonStringToMessage(text, &message);
  if (!status.ok()) {
    std::cerr << path << ": " << status.ToString() << "\n";
    return false;
  }
  return true;
}

::protocol::AuthorizationResponse DefaultKnockReply() {
  ::protocol::AuthorizationResponse reply;
  reply.set_portal("https://127.0.0.1:8443/login");
  reply.set_vpnservertunnelproto("udp");
  reply.set_globalbrowserpolicy("{}");
  return reply;  // tcpPort: the simulator's TLS port
}

::protocol::AuthTokenResp DefaultTokenReply() {
  ::protocol::AuthTokenResp reply;
  auto* config = reply.mutable_config();
  config->set_clientaddress("10.8.0.2");
  config->set_gwaddress("127.0.0.1:1194");
  config->set_apps("10.10.0.0/16,10.20.0.5,intranet.example,");
  reply.set_browserpolicy("{}");
  return reply;
}

// Every option, with the value it takes and what it does; `--help` prints them and nothing
// else is accepted.
struct Flag {
  const char* name;
  const char* value;
  const char* help;
};

constexpr Flag kFlags[] = {
    {"cert", "FILE", "the management channel's TLS certificate (PEM; with --key, required)"},
    {"key", "FILE", "its private key (PEM)"},
    {"host", "ADDR", "address every part listens on (default 127.0.0.1)"},
    {"udp-port", "N", "UDP port of the knock (default 0: a free port)"},
    {"tls-port", "N", "TCP port of the management channel (default 0: a free port)"},
    {"knock-reply", "FILE",
     "the knock's AuthorizationResponse as protobuf JSON (default built in)"},
    {"token-reply", "FILE", "the login's AuthTokenResp as protobuf JSON (default built in)"},
    {"vpn-port", "N", "also run an OpenVPN server on this UDP port, with a PKI of its own"},
    {"vpn-net", "CIDR", "with --vpn-port: the tunnel network (default 198.19.0.0/24)"},
    {"vpn-apps", "NET,...",
     "with --vpn-port: application networks to route (default the /24 around --app-addr)"},
    {"openvpn", "PATH", "with --vpn-port: the openvpn program (default /usr/sbin/openvpn)"},
    {"app-addr", "HOST:PORT", "serve an application over HTTP (GET /) on this address"},
    {"vpn-app-names", "NAME,...", "application names added to the token reply"},
    {"dns-addr", "HOST:PORT",
     "with --app-addr and --vpn-app-names: a resolver answering those names (\"*.x\" covers "
     "every name below x) with the application's address"},
    {"print-token", "NAME",
     "print a token for the user NAME and a refresh token, one a line, and exit (alone)"},
};

void Usage(std::ostream& out) {
  out << "usage: gatewaysim --cert FILE --key FILE [--host ADDR] [--udp-port N] "
         "[--tls-port N] [--knock-reply FILE] [--token-reply FILE]\n"
         "         [--vpn-port N [--vpn-net CIDR] [--vpn-apps NET,...] [--openvpn PATH]]\n"
         "         [--app-addr HOST:PORT [--vpn-app-names NAME,... [--dns-addr HOST:PORT]]]\n"
         "       gatewaysim --print-token NAME\n";
}

int Help() {
  Usage(std::cout);
  std::cout << "\noptions (also -name, --name=VALUE):\n";
  for (const auto& flag : kFlags) {
    std::string left = std::string("  --") + flag.name + " " + flag.value;
    left.resize(std::max<size_t>(left.size() + 2, 28), ' ');
    std::cout << left << flag.help << "\n";
  }
  std::cout << "  --help                    this text\n"
               "\nSIGUSR1 restarts the VPN server; SIGINT/SIGTERM stop everything.\n";
  return 0;
}

// A usage error: what is wrong, the usage, exit status 2.
int UsageError(const std::string& what) {
  std::cerr << "gatewaysim: " << what << "\n";
  Usage(std::cerr);
  return 2;
}

// The options given, by name; false (after saying why) on anything else.
bool ParseFlags(int argc, char** argv, std::map<std::string, std::string>& flags, int& status) {
  std::vector<std::string> names;
  for (const auto& flag : kFlags) names.push_back(std::string("--") + flag.name);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      status = UsageError("unexpected argument \"" + arg + "\" (options start with --)");
      return false;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const auto* flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                    [&](const Flag& f) { return name == f.name; });
    if (flag == std::end(kFlags)) {
      // A typo's options must not be taken in silence: a simulator left on defaults looks fine.
      // A name is echoed at most in part, however long it is.
      std::string what =
          "unknown option --" + (name.size() > 64 ? name.substr(0, 64) + "..." : name);
      if (const auto close = brim::ctl::Suggest("--" + name, names); !close.empty()) {
        what += "; did you mean " + close + "?";
      } else {
        what += " (`gatewaysim --help` describes every option)";
      }
      status = UsageError(what);
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        status = UsageError("--" + name + " needs a value (" + flag->value + ")");
        return false;
      }
      value = argv[++i];
    }
    if (!flags.emplace(name, value).second) {
      status = UsageError("--" + name + " given twice");
      return false;
    }
  }
  return true;
}

// A port from `min` to 65535.
bool ParsePortFlag(const std::string& text, int min, uint16_t& port) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(text);
  if (value < min || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Base64url without padding, as tokens use it.
std::string Base64Url(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The token line and a refresh token line for `name`, valid for a day.
int PrintToken(const std::string& name) {
  if (name.empty()) return UsageError("--print-token needs a user name");
  const long long expires = static_cast<long long>(std::time(nullptr)) + 86400;
  // A name that is not UTF-8 is carried with replacement characters rather than refused.
  const std::string claims = nlohmann::json{{"user_name", name}, {"exp", expires}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::cout << Base64Url(R"({"alg":"HS256","typ":"JWT"})") << "." << Base64Url(claims) << "."
            << Base64Url("unsigned") << "\n"
            << "refresh-" << Base64Url(name) << "\n";
  return 0;
}

// "AUTH_TOKEN (1001)"; a number the schema does not name stays a number.
std::string CommandText(const brim::gatewaysim::Frame& frame) {
  if (!frame.command) return "none (not a command message)";
  const auto command = frame.command->command();
  const std::string& name = ::protocol::Commands_Name(command);
  const std::string number = std::to_string(static_cast<int>(command));
  return name.empty() ? number : name + " (" + number + ")";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "help") return Help();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-help" || arg == "-h") return Help();
  }
  std::map<std::string, std::string> flags;
  int status = 0;
  if (!ParseFlags(argc, argv, flags, status)) return status;
  if (flags.count("print-token")) {
    if (flags.size() != 1) return UsageError("--print-token takes no other option");
    return PrintToken(flags["print-token"]);
  }
  brim::gatewaysim::Options options;
  if (!flags.count("cert") || !flags.count("key")) return UsageError("--cert and --key are needed");
  if (flags.count("host")) options.host = flags["host"];
  for (const auto& [name, port] :
       {std::pair{"udp-port", &options.udp_port}, std::pair{"tls-port", &options.tls_port}}) {
    if (flags.count(name) && !ParsePortFlag(flags[name], 0, *port)) {
      return UsageError(std::string("--") + name + " takes a port from 0 to 65535, not \"" +
                        flags[name] + "\"");
    }
  }
  if (!ReadFile(flags["cert"], options.cert_pem) || !ReadFile(flags["key"], options.key_pem)) {
    std::cerr << "cannot read the certificate or key\n";
    return 1;
  }

  auto knock = DefaultKnockReply();
  auto token = DefaultTokenReply();
  if (flags.count("knock-reply") && !ReadJson(flags["knock-reply"], knock)) return 1;
  if (flags.count("token-reply") && !ReadJson(flags["token-reply"], token)) return 1;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGUSR1, OnRestart);

  std::string app_host;
  int app_port = 0;
  brim::gatewaysim::AppServer app;
  if (flags.count("app-addr")) {
    if (!SplitHostPort(flags["app-addr"], app_host, app_port)) {
      return UsageError("--app-addr takes HOST:PORT, not \"" + flags["app-addr"] + "\"");
    }
    if (auto started = app.Start(app_host, app_port); !started.ok()) {
      std::cerr << "gatewaysim: " << started.message() << "\n";
      return 1;
    }
    std::printf("gatewaysim: app http://%s:%d/ ready\n", app_host.c_str(), app.port());
    std::fflush(stdout);
  }

  std::unique_ptr<brim::gatewaysim::VpnServer> vpn;
  if (flags.count("vpn-port")) {
    brim::gatewaysim::VpnOptions vpn_options;
    vpn_options.host = options.host;
    if (!ParsePortFlag(flags["vpn-port"], 1, vpn_options.port)) {
      return UsageError("--vpn-port takes a port from 1 to 65535, not \"" + flags["vpn-port"] +
                        "\"");
    }
    if (flags.count("vpn-net")) vpn_options.network = flags["vpn-net"];
    if (flags.count("openvpn")) vpn_options.openvpn = flags["openvpn"];
    if (flags.count("vpn-apps")) {
      vpn_options.app_networks = SplitList(flags["vpn-apps"]);
    } else if (!app_host.empty()) {
      vpn_options.app_networks = {NetworkAround(app_host)};
    }
    if (flags.count("vpn-app-names")) vpn_options.app_names = SplitList(flags["vpn-app-names"]);
    vpn_options.on_line = [](const std::string& line) {
      std::printf("gatewaysim: openvpn: %s\n", line.c_str());
      std::fflush(stdout);
    };
    vpn = std::make_unique<brim::gatewaysim::VpnServer>(vpn_options);
    if (auto started = vpn->Start(); !started.ok()) {
      std::cerr << "gatewaysim: " << started.message() << "\n";
      return 1;
    }
    brim::gatewaysim::FillTokenReply(vpn_options, vpn->pki(), token);
  }

  brim::gatewaysim::AppResolver resolver;
  if (flags.count("dns-addr")) {
    std::string dns_host;
    int dns_port = 0;
    if (app_host.empty() || !flags.count("vpn-app-names")) {
      return UsageError("--dns-addr needs --app-addr and --vpn-app-names");
    }
    if (!SplitHostPort(flags["dns-addr"], dns_host, dns_port)) {
      return UsageError("--dns-addr takes HOST:PORT, not \"" + flags["dns-addr"] + "\"");
    }
    if (auto started =
            resolver.Start(dns_host, dns_port, SplitList(flags["vpn-app-names"]), app_host);
        !started.ok()) {
      std::cerr << "gatewaysim: " << started.message() << "\n";
      return 1;
    }
    std::printf("gatewaysim: resolver udp %s:%d ready\n", dns_host.c_str(), resolver.port());
    std::fflush(stdout);
  }

  brim::gatewaysim::GatewaySim sim(options);
  sim.SetKnockReply(knock);
  sim.SetTokenReply(token);
  if (auto started = sim.Start(); !started.ok()) {
    std::cerr << "gatewaysim: " << started.message() << "\n";
    return 1;
  }
  std::printf("gatewaysim: knock udp %s:%u, management tls %s:%u\n", options.host.c_str(),
              sim.udp_port(), options.host.c_str(), sim.tls_port());
  std::fflush(stdout);

  size_t reported = 0;
  int reported_ready = 0;  // the start whose readiness was last announced
  int reported_exits = 0;
  while (stop_requested == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (vpn) {
      if (restart_requested != 0) {
        restart_requested = 0;
        std::printf("gatewaysim: vpn server restarting\n");
        vpn->Restart();
      }
      auto state = vpn->state();
      if (state.exits > reported_exits) {
        reported_exits = state.exits;
        std::printf("gatewaysim: vpn server exited (%s)\n", state.last_exit.c_str());
      }
      if (state.ready && state.starts != reported_ready) {
        reported_ready = state.starts;
        std::printf("gatewaysim: vpn server ready udp %s:%u pid %d\n", vpn->options().host.c_str(),
                    vpn->options().port, state.pid);
      }
    }
    auto frames = sim.Frames();
    for (; reported < frames.size(); ++reported) {
      const auto& frame = frames[reported];
      std::printf("gatewaysim: frame %zu bytes, command %s\n", frame.body.size(),
                  CommandText(frame).c_str());
    }
    std::fflush(stdout);
  }
  sim.Stop();
  if (vpn) vpn->Stop();
  app.Stop();
  resolver.Stop();
  return 0;
}
