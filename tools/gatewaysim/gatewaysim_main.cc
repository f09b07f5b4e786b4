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

int Usage(std::ostream& out = std::cerr, int status = 2) {
  out << "usage: gatewaysim --cert FILE --key FILE [--host ADDR] [--udp-port N] "
         "[--tls-port N] [--knock-reply FILE] [--token-reply FILE]\n"
         "         [--vpn-port N [--vpn-net CIDR] [--vpn-apps NET,...] [--openvpn PATH]]\n"
         "         [--app-addr HOST:PORT [--vpn-app-names NAME,... [--dns-addr HOST:PORT]]]\n"
         "       gatewaysim --print-token NAME   (a token for NAME and a refresh token, one a "
         "line)\n"
         "SIGUSR1 restarts the VPN server; SIGINT/SIGTERM stop everything.\n";
  return status;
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
  if (name.empty()) return Usage();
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
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "help") return Usage(std::cout, 0);
    while (!arg.empty() && arg[0] == '-') arg.erase(0, 1);
    auto eq = arg.find('=');
    if (eq != std::string::npos) {
      flags[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      flags[arg] = argv[++i];
    } else {
      return Usage();
    }
  }
  if (flags.count("print-token"))
    return flags.size() == 1 ? PrintToken(flags["print-token"]) : Usage();
  brim::gatewaysim::Options options;
  if (!flags.count("cert") || !flags.count("key")) return Usage();
  if (!ReadFile(flags["cert"], options.cert_pem) || !ReadFile(flags["key"], options.key_pem)) {
    std::cerr << "cannot read the certificate or key\n";
    return 1;
  }
  try {
    if (flags.count("host")) options.host = flags["host"];
    if (flags.count("udp-port"))
      options.udp_port = static_cast<uint16_t>(std::stoi(flags["udp-port"]));
    if (flags.count("tls-port"))
      options.tls_port = static_cast<uint16_t>(std::stoi(flags["tls-port"]));
  } catch (...) {
    return Usage();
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
    if (!SplitHostPort(flags["app-addr"], app_host, app_port)) return Usage();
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
    try {
      int port = std::stoi(flags["vpn-port"]);
      if (port <= 0 || port > 65535) return Usage();
      vpn_options.port = static_cast<uint16_t>(port);
    } catch (...) {
      return Usage();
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
    if (app_host.empty() || !flags.count("vpn-app-names") ||
        !SplitHostPort(flags["dns-addr"], dns_host, dns_port)) {
      return Usage();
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
