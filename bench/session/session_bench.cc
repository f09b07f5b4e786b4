// Management channel hot paths: frame reassembly, handling a login reply, and the knock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/logger/logger.h"
#include "daemon/service/session/frame_assembler.h"
#include "daemon/service/session/knock.h"
#include "daemon/service/session/messages.h"
#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "tests/support/test_pki.h"
#include "tools/gatewaysim/gateway_sim.h"

namespace {

using brim::gatewaysim::GatewaySim;

// Measures the gateway session code in four Google Benchmark cases. Two walk the same 64-frame
// stream in 16 KiB pieces, one through FrameAssembler and one through bare memcpy, so the gap
// between them is the price of reassembly. The other two install a FakeHost and then either hand a
// prebuilt login reply to handleServerMessage or time SecurityAuth against a GatewaySim on
// loopback. Log level and server address outlive a single case, so the cases that depend on them
// set them before their loops.
constexpr size_t kFrameBody = size_t{64} * 1024;
// A quarter of a frame body, so no frame arrives in a single Feed and the assembler has to hold
// partial data.
constexpr size_t kChunk = size_t{16} * 1024;
constexpr size_t kFrames = 64;

std::string Stream() {
  std::string body(kFrameBody, 'b');
  std::string stream;
  for (size_t i = 0; i < kFrames; ++i) stream += GatewaySim::Framed(body);
  return stream;
}

// Logging is measured elsewhere; here only the reassembly counts.
void Quiet() { brim::logger::SetLevel(brim::logger::Level::kWarn); }

void BM_Reassembly64KiBFramesIn16KiBChunks(benchmark::State& state) {
  Quiet();
  const std::string stream = Stream();
  // Lives across iterations, so a partial frame is carried from one chunk to the next. The stream
  // ends on a frame boundary, which lets the next pass start again at its first byte.
  brim::session::FrameAssembler assembler;
  size_t delivered = 0;
  for (auto _ : state) {
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      // The last piece is whatever is left, so Feed is never told to read past the end of the
      // stream.
      size_t n = std::min(kChunk, stream.size() - at);
      auto status = assembler.Feed(data + at, n, [&](std::string_view body) {
        delivered += body.size();
        benchmark::DoNotOptimize(body.data());
      });
      benchmark::DoNotOptimize(status);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  // The total covers all iterations and counts bodies only: 10 iterations that deliver everything
  // give 640 frames. A lower figure means that some frames did not come out.
  const size_t whole_frames = delivered / kFrameBody;
  state.counters["frames"] = static_cast<double>(whole_frames);
}
BENCHMARK(BM_Reassembly64KiBFramesIn16KiBChunks);

// Baseline for the reassembly case: the same stream and chunk size, with copying as the only work.
// Both report bytes from stream.size(), so their throughput can be compared directly.
void BM_MemcpySameBytesIn16KiBChunks(benchmark::State& state) {
  const std::string stream = Stream();
  std::vector<uint8_t> buffer(kFrameBody + 4);
  for (auto _ : state) {
    size_t held = 0;
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      size_t n = std::min(kChunk, stream.size() - at);
      // Starts over when the next piece would not fit. Four full chunks fill 65536 of the 65540
      // bytes; a fifth would need 81920, so it goes back to offset 0. A piece is at most 16 KiB,
      // so it fits after every reset.
      if (held + n > buffer.size()) held = 0;
      std::memcpy(buffer.data() + held, stream.data() + at, n);
      held += n;
      // Nothing reads the buffer, so this barrier makes the compiler treat the written memory as
      // observed.
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpySameBytesIn16KiBChunks);

// Fills the fake host with the Windows version, machine GUID, host name and bitness. A key that
// cannot be created is skipped without a report, and its values are then absent.
void SeedHost(brim::platform::fake::FakeHost& fakes) {
  auto key = fakes.registry.CreateKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  if (key.ok()) {
    (void)(*key)->SetString("ProductName", "Windows 10 Pro");
    (void)(*key)->SetString("CurrentBuildNumber", "19045");
  }
  auto crypto = fakes.registry.CreateKey("SOFTWARE\\Microsoft\\Cryptography");
  if (crypto.ok())
    (void)(*crypto)->SetString("MachineGuid", "0f8fad5b-d9cb-469f-a165-70867728950e");
  fakes.system.SetHostName(std::string("desk-01"));
  fakes.device.SetBits(64);
}

// A login reply as a gateway sends it: PEM material, several endpoints, a mixed application
// list and a dozen baseline items.
std::string AuthTokenRespBody() {
  ::protocol::AuthTokenResp resp;
  // Filler between PEM markers, 1755 bytes in all: it gives the reply its bulk but holds no real
  // certificate.
  std::string pem =
      "-----BEGIN CERTIFICATE-----\n" + std::string(1700, 'A') + "\n-----END CERTIFICATE-----\n";
  resp.set_vpnclientcert(pem);
  resp.set_vpnclientkey(pem);
  resp.set_vpnservercacert(pem);
  resp.set_vpnservertakey(std::string(636, 'f'));
  resp.set_browserpolicy(std::string(2048, 'p'));
  auto* config = resp.mutable_config();
  config->set_clientaddress("10.8.0.2");
  config->set_gwaddress(
      "gw1.example.com:1194,gw2.example.com:1194,198.51.100.1:443,198.51.100.2:443");
  // Builds 25 entries: ten /16 networks, five single addresses and ten host names. Each one
  // appends its own comma, so the list ends with a trailing comma.
  std::string apps;
  for (int i = 0; i < 10; ++i) apps += "10." + std::to_string(i) + ".0.0/16,";
  for (int i = 0; i < 5; ++i) apps += "172.16.0." + std::to_string(i) + ",";
  for (int i = 0; i < 10; ++i) apps += "app" + std::to_string(i) + ".corp.example,";
  config->set_apps(apps);
  for (int i = 0; i < 12; ++i) {
    auto* item = resp.add_baseline();
    item->set_name("item" + std::to_string(i));
    item->set_group("security");
    item->set_subgroup("firewall");
    item->set_description("Firewall must be enabled");
    item->set_rule_id("rule_" + std::to_string(i));
    item->add_param("on");
    // Items 0, 3, 6 and 9 name windows_7_*, the other eight windows_*_*, so the list mixes two
    // patterns while SeedHost describes Windows 10.
    item->add_os(i % 3 == 0 ? "windows_7_*" : "windows_*_*");
  }
  return GatewaySim::Unit(::protocol::AUTH_TOKEN_RESP, resp);
}

// Arg: 1 writes the handler's log lines to a file at info level (as the service does by
// default), 0 measures the handling alone with info lines dropped.
void BM_HandleAuthTokenResp(benchmark::State& state) {
  brim::platform::fake::FakeHost fakes;
  SeedHost(fakes);
  // Declared after fakes, so it is destroyed first and the fake host outlives its installation.
  brim::platform::ScopedHost scoped(fakes.host());
  auto dir = brim::testsupport::MakeTempDir("brim-bench-log");
  brim::logger::ResetLoggerFile(dir + "/bench.log", brim::logger::Settings{100, 1, 0});
  brim::logger::SetLevel(state.range(0) ? brim::logger::Level::kInfo : brim::logger::Level::kError);
  // Serialized once before the loop, so building the reply is not part of the measured time.
  const std::string body = AuthTokenRespBody();
  // The first check is handed to a spawner that drops it: the reply's handling alone counts.
  const brim::session::MessageHooks hooks{
      .spawn = [](const std::string&, const brim::tasks::Task&) { return true; }};
  for (auto _ : state) brim::session::handleServerMessage(body, hooks);
  state.SetItemsProcessed(state.iterations());
  // Takes the logger off bench.log, so that later cases do not write to this run's file.
  brim::logger::ResetToStderr();
}
BENCHMARK(BM_HandleAuthTokenResp)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_KnockRoundTrip(benchmark::State& state) {
  Quiet();
  brim::platform::fake::FakeHost fakes;
  SeedHost(fakes);
  brim::platform::ScopedHost scoped(fakes.host());
  auto ca = brim::testsupport::MakeCa("bench CA");
  auto server = brim::testsupport::IssueCert(ca, {"127.0.0.1", {}, {"127.0.0.1"}});
  GatewaySim sim({"127.0.0.1", 0, 0, server.cert, server.key});
  if (!sim.Start().ok()) {
    state.SkipWithError("simulator did not start");
    return;
  }
  ::protocol::AuthorizationResponse reply;
  reply.set_portal("https://portal.test/login");
  reply.set_vpnservertunnelproto("udp");
  sim.SetKnockReply(reply);
  brim::state::ServerAddress.Set("127.0.0.1");
  // The simulator was configured with port 0, so its real UDP port is known only after Start has
  // succeeded.
  brim::state::ServerPort.Set(sim.udp_port());
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto status = brim::session::SecurityAuth();
    // Stored before the status is checked, so the time of a failing call is also among the
    // samples. The loop then leaves by break, not return, so that sim.Stop still runs.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!status.ok()) {
      state.SkipWithError(status.message().c_str());
      break;
    }
  }
  if (!micros.empty()) {
    // Picks the upper median without a full sort: for 9, 2, 7, 4 the index is 2 and the result 7.
    // The guard matters because with no samples middle would be the end iterator.
    const auto middle = micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2);
    std::nth_element(micros.begin(), middle, micros.end());
    state.counters["median_us"] = *middle;
  }
  sim.Stop();
}
BENCHMARK(BM_KnockRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
