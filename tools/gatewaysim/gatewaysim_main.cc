// gatewaysim: a gateway stand-in for the demo and manual runs.
//
//   gatewaysim --cert server.pem --key server.key [--host 127.0.0.1] [--udp-port N]
//              [--tls-port N] [--knock-reply knock.json] [--token-reply token.json]
//
// Reply files hold the protobuf JSON form of AuthorizationResponse and AuthTokenResp; without
// them built-in replies are used. Runs until SIGINT or SIGTERM.
#include <google/protobuf/util/json_util.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tools/gatewaysim/gateway_sim.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void OnSignal(int) { stop_requested = 1; }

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

int Usage() {
  std::cerr << "usage: gatewaysim --cert FILE --key FILE [--host ADDR] [--udp-port N] "
               "[--tls-port N] [--knock-reply FILE] [--token-reply FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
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

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  size_t reported = 0;
  while (stop_requested == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto frames = sim.Frames();
    for (; reported < frames.size(); ++reported) {
      const auto& frame = frames[reported];
      std::printf("gatewaysim: frame %zu bytes, command %d\n", frame.body.size(),
                  frame.command ? static_cast<int>(frame.command->command()) : -1);
    }
    std::fflush(stdout);
  }
  sim.Stop();
  return 0;
}
