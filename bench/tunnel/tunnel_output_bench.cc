// Lines per second through the tunnel output reader: a whole session's output (openvpn's log
// with the tunnel executable's events among it), debug mode off, the log at the info level
// going to the rotating file as in the service. The parts show where the time goes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/logger/logger.h"
#include "daemon/service/state/state.h"
#include "daemon/service/tunnel/supervisor.h"

namespace {

namespace fs = std::filesystem;
using brim::constant::ConnectionState;

std::string BenchDir() {
  static const std::string dir = [] {
    std::string templ = (fs::temp_directory_path() / "brim-tunnel-bench-XXXXXX").string();
    const char* made = ::mkdtemp(templ.data());
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

void SetUpService() {
  static const bool done = [] {
    brim::logger::ResetLoggerFile(BenchDir() + "/BrimClientCoreService.log",
                                  brim::logger::Settings{1, 5, 7});
    brim::logger::SetLevel(brim::logger::Level::kInfo);
    brim::state::DebugMode.Update(false);
    brim::model::Ovpn config;
    config.Proto = "udp";
    config.Remotes = {{"198.18.0.1", 1194, "udp"}, {"198.18.0.5", 443, "tcp"}};
    // The key material is copied along with the remotes on every "Contacting" line.
    config.CaCert = std::string(700, 'C');
    config.Cert = std::string(900, 'c');
    config.Key = std::string(250, 'k');
    config.TlsAuth = std::string(640, 't');
    brim::state::OvpnConfig.Set(config);
    return true;
  }();
  (void)done;
}

constexpr char kStamp[] = "2024-03-05 14:07:09 ";

// The ordinary lines of one (re)connection, as openvpn logs them at verb 3.
const std::vector<std::string>& OrdinaryConnectLines() {
  static const std::vector<std::string> lines = {
      ("OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] "
       "[EPOLL] [PKCS11] [MH/PKTINFO] [AEAD] [DCO]"),
      "library versions: OpenSSL 3.0.11 19 Sep 2023, LZO 2.10",
      "DCO version: N/A",
      "MANAGEMENT: unix domain socket listening on /tmp/brim-ovpn-Xa81Qz/management.sock",
      "MANAGEMENT: Client connected from /tmp/brim-ovpn-Xa81Qz/management.sock",
      "MANAGEMENT: CMD 'state on'",
      "MANAGEMENT: CMD 'log on'",
      "MANAGEMENT: CMD 'hold release'",
      "WARNING: file 'BrimTunConf.ovpn' is group or others accessible",
      ("Outgoing Control Channel Authentication: Using 160 bit message hash 'SHA1' for HMAC "
       "authentication"),
      ("Incoming Control Channel Authentication: Using 160 bit message hash 'SHA1' for HMAC "
       "authentication"),
      "TCP/UDP: Preserving recently used remote address: [AF_INET]198.18.0.1:1194",
      "Socket Buffers: R=[212992->212992] S=[212992->212992]",
      "UDPv4 link local: (not bound)",
      "UDPv4 link remote: [AF_INET]198.18.0.1:1194",
      "MANAGEMENT: >STATE:1709647629,WAIT,,,,,,",
      "MANAGEMENT: >STATE:1709647629,AUTH,,,,,,",
      "TLS: Initial packet from [AF_INET]198.18.0.1:1194, sid=3e5a9c1f 7b20d4e8",
      "VERIFY OK: depth=1, CN=brim-test-ca",
      "VERIFY KU OK",
      "Validating certificate extended key usage",
      ("++ Certificate has EKU (str) TLS Web Server Authentication, expects TLS Web Server "
       "Authentication"),
      "VERIFY EKU OK",
      "VERIFY OK: depth=0, CN=brim-test-server",
      ("Control Channel: TLSv1.3, cipher TLSv1.3 TLS_AES_256_GCM_SHA384, peer certificate: 256 bit "
       "EC, curve prime256v1, signature: ecdsa-with-SHA256"),
      "[brim-test-server] Peer Connection Initiated with [AF_INET]198.18.0.1:1194",
      "TLS: move_session: dest=TM_ACTIVE src=TM_INITIAL reinit_src=1",
      "TLS: tls_multi_process: initial untrusted session promoted to trusted",
      "MANAGEMENT: >STATE:1709647630,GET_CONFIG,,,,,,",
      "SENT CONTROL [brim-test-server]: 'PUSH_REQUEST' (status=1)",
      ("PUSH: Received control message: 'PUSH_REPLY,route 198.19.1.0 255.255.255.0,route-gateway "
       "198.19.0.1,topology subnet,ping 1,ping-restart 4,ifconfig 198.19.0.2 255.255.255.0,peer-id "
       "0,cipher AES-256-GCM,protocol-flags cc-exit tls-ekm dyn-tls-crypt,tun-mtu 1500'"),
      "OPTIONS IMPORT: timers and/or timeouts modified",
      "OPTIONS IMPORT: --ifconfig/up options modified",
      "OPTIONS IMPORT: route options modified",
      "OPTIONS IMPORT: route-related options modified",
      "OPTIONS IMPORT: peer-id set",
      "OPTIONS IMPORT: data channel crypto options modified",
      "Data Channel: cipher 'AES-256-GCM', peer-id: 0",
      "Outgoing Data Channel: Cipher 'AES-256-GCM' initialized with 256 bit key",
      "Incoming Data Channel: Cipher 'AES-256-GCM' initialized with 256 bit key",
      "Protocol options: protocol-flags cc-exit tls-ekm dyn-tls-crypt",
      "net_route_v4_best_gw query: dst 0.0.0.0",
      "net_route_v4_best_gw result: via 198.18.0.1 dev veth-cli",
      "ROUTE_GATEWAY 198.18.0.1/255.255.255.252 IFACE=veth-cli HWADDR=16:2b:7e:90:3a:c4",
      "TUN/TAP device brimtun0 opened",
      "net_iface_mtu_set: mtu 1500 for brimtun0",
      "net_iface_up: set brimtun0 up",
      "net_addr_v4_add: 198.19.0.2/24 dev brimtun0",
      "MANAGEMENT: >STATE:1709647630,ASSIGN_IP,,198.19.0.2,,,,",
      "MANAGEMENT: >STATE:1709647630,ADD_ROUTES,,,,,,",
      "net_route_v4_add: 198.19.1.0/24 via 198.19.0.1 dev [NULL] table 0 metric -1",
      "Initialization Sequence Completed",
      "MANAGEMENT: >STATE:1709647630,CONNECTED,SUCCESS,198.19.0.2,198.18.0.1,1194,,",
  };
  return lines;
}

// The ordinary lines of a connection dropping before a reconnection.
const std::vector<std::string>& OrdinaryDropLines() {
  static const std::vector<std::string> lines = {
      "[brim-test-server] Inactivity timeout (--ping-restart), restarting",
      "SIGUSR1[soft,ping-restart] received, process restarting",
      "MANAGEMENT: >STATE:1709647702,RECONNECTING,ping-restart,,,,,",
      "Restart pause, 1 second(s)",
      "MANAGEMENT: >HOLD:Waiting for hold release:1",
      "MANAGEMENT: CMD 'hold release'",
      "Preserving previous TUN/TAP instance: brimtun0",
      "NOTE: Pulled options changed on restart, will need to close and reopen TUN/TAP device.",
      "net_route_v4_del: 198.19.1.0/24 via 198.19.0.1 dev [NULL] table 0 metric -1",
      "Closing TUN/TAP interface",
      "net_addr_v4_del: 198.19.0.2 dev brimtun0",
  };
  return lines;
}

// A session: connect, three gateway losses and returns, then the end. A few hundred lines, of
// which about one in twenty is an event the reader acts on.
std::vector<std::string> SessionOutput() {
  std::vector<std::string> out;
  auto add = [&out](const std::string& text) { out.push_back(kStamp + text); };
  const std::string connected =
      "EVENT: CONNECTED remote=198.18.0.1:1194 local=198.19.0.2 gw=[198.19.0.1/]";
  for (int round = 0; round < 4; ++round) {
    if (round > 0) {
      for (const auto& line : OrdinaryDropLines()) add(line);
      out.emplace_back("EVENT: RECONNECTING ping-restart");
    }
    // The executable's events come where openvpn logs what they stand for.
    for (const auto& line : OrdinaryConnectLines()) {
      add(line);
      if (line.starts_with("UDPv4 link remote: ")) {
        out.emplace_back("Contacting 198.18.0.1:1194 via UDP");
      }
      if (line.starts_with("TUN/TAP device ") && round == 0) {
        out.emplace_back(
            R"(Open TAP device "brimtun0" for adapter "Tarnwick ZTNA Client Adapter")");
      }
    }
    out.push_back(connected);
  }
  add("SIGTERM[hard,] received, process exiting");
  out.emplace_back("EVENT: DISCONNECTED");
  return out;
}

void ReadSession(benchmark::State& state, const std::vector<std::string>& lines) {
  SetUpService();
  int reconnects = 0;
  brim::tunnel::OutputReader reader([&reconnects] { ++reconnects; }, BenchDir() + "/BrimTun.log");
  for (auto _ : state) {
    brim::state::VpnState.Update(ConnectionState::Connecting);
    for (const auto& line : lines) benchmark::DoNotOptimize(reader.OnLine(line));
  }
  const auto total = state.iterations() * static_cast<std::int64_t>(lines.size());
  state.SetItemsProcessed(total);
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["session_lines"] = static_cast<double>(lines.size());
  // 3 for a whole session: the transcript drives the reader through every transition.
  state.counters["reconnects_per_session"] =
      static_cast<double>(reconnects) / static_cast<double>(state.iterations());
  brim::logger::Sync();
}

// The figure against the target: a whole session.
void BM_SessionOutput(benchmark::State& state) { ReadSession(state, SessionOutput()); }
BENCHMARK(BM_SessionOutput);

// Only the lines no rule acts on: the floor every line pays.
void BM_OrdinaryLines(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const auto& line : SessionOutput()) {
    if (line.starts_with(kStamp)) lines.push_back(line);
  }
  ReadSession(state, lines);
}
BENCHMARK(BM_OrdinaryLines);

// One event line at a time, to see what each rule costs.
void BM_EventLine(benchmark::State& state) {
  static const std::vector<std::pair<std::string, std::string>> kEvents = {
      {"open_tap", R"(Open TAP device "brimtun0" for adapter "Tarnwick ZTNA Client Adapter")"},
      {"contacting", "Contacting 198.18.0.1:1194 via UDP"},
      {"connected", "EVENT: CONNECTED remote=198.18.0.1:1194 local=198.19.0.2 gw=[198.19.0.1/]"},
      {"reconnecting", "EVENT: RECONNECTING ping-restart"},
      {"disconnected", "EVENT: DISCONNECTED"},
  };
  const auto& [name, line] = kEvents.at(static_cast<size_t>(state.range(0)));
  state.SetLabel(name);
  SetUpService();
  brim::tunnel::OutputReader reader([] {}, BenchDir() + "/BrimTun.log");
  for (auto _ : state) {
    // The state a real output has when the line comes, so the rule does its whole work.
    brim::state::VpnState.Update(name == "reconnecting" ? ConnectionState::Connected
                                                        : ConnectionState::Connecting);
    benchmark::DoNotOptimize(reader.OnLine(line));
  }
  state.SetItemsProcessed(state.iterations());
  brim::logger::Sync();
}
BENCHMARK(BM_EventLine)->DenseRange(0, 4);

// The gateway address rule alone (a regular expression over a copy of the line).
void BM_GatewayVirtualIp(benchmark::State& state) {
  const std::string line =
      "EVENT: CONNECTED remote=198.18.0.1:1194 local=198.19.0.2 gw=[198.19.0.1/]";
  for (auto _ : state) benchmark::DoNotOptimize(brim::tunnel::GatewayVirtualIp(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayVirtualIp);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  brim::logger::ResetToStderr();
  std::error_code ec;
  fs::remove_all(BenchDir(), ec);
  return 0;
}
