// Unary call latency and throughput over mutual TLS on loopback: our GetServerAddress and
// GetNetworkState (full server: the unary guard, diagnostics ring, logging; the network state
// reads the tunnel adapter's counters from the machine, loopback standing for the adapter)
// beside a bare server of the same library that answers GetServerAddress with a fixed reply.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "daemon/logger/logger.h"
#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/client/grpc_server.h"
#include "daemon/service/state/state.h"
#include "daemon/service/wintun/adapter.h"
#include "tests/support/test_pki.h"

namespace {

using brim::testsupport::CertSpec;

// Times unary calls from the client's side against three servers running in this process. Fixture
// creates the certificates and starts our server, a bare one and a bare one behind the guard, each
// on a port the system picks. RunCalls maps a Target to a port, opens a channel for the calling
// thread, makes one warm-up call and then records every call's duration. The BM_ functions only
// choose the Target; comparing the two bare variants isolates the guard's cost.
class BareService final : public ::client::ClientService::Service {
  grpc::Status GetServerAddress(grpc::ServerContext*, const google::protobuf::Empty*,
                                ::client::ServerAddress* reply) override {
    reply->set_server("gw.example.test");
    reply->set_port(4433);
    return grpc::Status::OK;
  }
};

// The bare reply behind the same guard every unary method of ours runs through.
class GuardedService final : public ::client::ClientService::Service {
  grpc::Status GetServerAddress(grpc::ServerContext* context, const google::protobuf::Empty*,
                                ::client::ServerAddress* reply) override {
    // The lambda borrows reply, which belongs to this call, so the guard has to run it before
    // returning.
    return brim::service::GuardUnary(records_, context, "/client.ClientService/GetServerAddress",
                                     [&] {
                                       reply->set_server("gw.example.test");
                                       reply->set_port(4433);
                                       return grpc::Status::OK;
                                     });
  }

  brim::service::Diagnostics records_;
};

struct Fixture {
  brim::testsupport::Pem ca, client;
  std::unique_ptr<brim::client::RunningServer> ours;
  BareService bare_service;
  std::unique_ptr<grpc::Server> bare;
  int bare_port = 0;
  GuardedService guarded_service;
  std::unique_ptr<grpc::Server> guarded;  // the bare server's reply behind our guard
  int guarded_port = 0;

  Fixture() {
    auto dir = brim::testsupport::MakeTempDir("brim-bench-grpc");
    ca = brim::testsupport::MakeCa("bench ca");
    auto server =
        brim::testsupport::IssueCert(ca, CertSpec{"127.0.0.1", {"localhost"}, {"127.0.0.1"}});
    client = brim::testsupport::IssueCert(ca, CertSpec{"bench", {}, {}, false, true});
    brim::testsupport::WriteText(dir + "/ca.pem", ca.cert);
    brim::testsupport::WriteText(dir + "/server.pem", server.cert);
    brim::testsupport::WriteText(dir + "/server.key", server.key);
    brim::logger::ResetLoggerFile(dir + "/log/core.log", {});
    if (std::getenv("BENCH_QUIET")) brim::logger::SetLevel(brim::logger::Level::kWarn);
    // The adapter map of a host root of the bench's own names loopback the tunnel adapter, so
    // the network state reads real counters on every call, as with a tunnel up.
    brim::testsupport::WriteText(dir + "/host/adapters/lo",
                                 std::string(brim::wintun::kAdapterName) + "\n");
    // NOLINTNEXTLINE(concurrency-mt-unsafe): before any thread of the bench starts
    ::setenv("BRIM_HOST_ROOT", (dir + "/host").c_str(), 1);
    brim::state::ServerAddress.Set("gw.example.test");
    brim::state::ServerPort.Set(4433);
    auto started = brim::client::StartGrpcServer({dir, "127.0.0.1", 0});
    if (!started) std::abort();
    ours = std::move(*started);

    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = ca.cert;
    options.pem_key_cert_pairs.push_back({server.key, server.cert});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &bare_port);
    builder.RegisterService(&bare_service);
    bare = builder.BuildAndStart();
    if (!bare) std::abort();

    grpc::ServerBuilder with_guard;
    with_guard.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &guarded_port);
    with_guard.RegisterService(&guarded_service);
    guarded = with_guard.BuildAndStart();
    if (!guarded) std::abort();
  }

  std::shared_ptr<grpc::Channel> Channel(int port) const {
    // Three strings in a fixed order: root certificates, private key, certificate chain. The
    // compiler will not notice a swap.
    grpc::SslCredentialsOptions options{ca.cert, client.key, client.cert};
    grpc::ChannelArguments args;
    // One connection per client, not one shared by every channel of the process.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::SslCredentials(options), args);
  }
};

// With 16 threads they all arrive here together. Initialisation of a local static is thread-safe,
// so one thread builds the fixture while the others wait, before their timed loops begin.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

enum class Target { kOurs, kBare, kBareWithGuard, kOurNetworkState, kOurTunnelState };

void RunCalls(benchmark::State& state, Target target) {
  auto& fixture = Shared();
  int port = target == Target::kBare            ? fixture.bare_port
             : target == Target::kBareWithGuard ? fixture.guarded_port
                                                : fixture.ours->Port();
  auto channel = fixture.Channel(port);
  // Both stubs share one channel, so the warm-up call opens the connection whichever of them is
  // used.
  auto stub = ::client::ClientService::NewStub(channel);
  auto network = ::client::NetworkService::NewStub(channel);
  google::protobuf::Empty empty;
  ::client::ServerAddress reply;
  ::client::NetworkState traffic;
  auto call = [&](grpc::ClientContext* context) {
    return target == Target::kOurNetworkState ? network->GetNetworkState(context, empty, &traffic)
                                              : stub->GetServerAddress(context, empty, &reply);
  };
  {  // Handshake outside the measured loop.
    grpc::ClientContext context;
    if (!call(&context).ok()) {
      state.SkipWithError("warm-up call failed");
      return;
    }
  }
  std::vector<double> micros;
  // Avoids reallocation during the measured loop for the first 100000 samples.
  micros.reserve(100000);
  for (auto _ : state) {
    // A ClientContext serves a single call, so every iteration needs a new one.
    grpc::ClientContext context;
    auto begin = std::chrono::steady_clock::now();
    auto status = call(&context);
    auto end = std::chrono::steady_clock::now();
    if (!status.ok()) {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
  }
  // Reached when the first measured call fails. Without this check, size() - 1 below would wrap
  // around.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // The index is truncated: with 1000 samples p50 reads index 499 (499.5) and p99 reads index 989
  // (989.01).
  auto at = [&](double q) {
    return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  // Counters are summed over threads and kAvgThreads divides by their number, so with 16 threads
  // this is the mean of 16 medians, not the median of all calls.
  state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  // kIsRate divides the calls of all threads together by the elapsed time.
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

void BM_OurGetServerAddress(benchmark::State& state) { RunCalls(state, Target::kOurs); }
void BM_BareEcho(benchmark::State& state) { RunCalls(state, Target::kBare); }
void BM_BareEchoWithGuard(benchmark::State& state) { RunCalls(state, Target::kBareWithGuard); }
void BM_OurGetNetworkState(benchmark::State& state) { RunCalls(state, Target::kOurNetworkState); }
void BM_OurGetTunnelState(benchmark::State& state) { RunCalls(state, Target::kOurTunnelState); }

// One client, the three targets in alternating rounds of the same run, so the machine's load
// falls on all alike: rates and medians beside the bare echo's, and the ratios (calls: ours over
// bare, higher is better; p50: ours over bare, lower is better).
void BM_OneClientRatios(benchmark::State& state) {
  auto& fixture = Shared();
  constexpr int kRounds = 9;
  constexpr int kCallsPerRound = 400;
  struct Side {
    std::unique_ptr<::client::ClientService::Stub> stub;
    std::unique_ptr<::client::NetworkService::Stub> network;
    bool network_state = false;
    std::vector<double> rates, p50s;
  };
  auto side = [&](int port, bool network_state) {
    auto channel = fixture.Channel(port);
    return Side{::client::ClientService::NewStub(channel),
                ::client::NetworkService::NewStub(channel),
                network_state,
                {},
                {}};
  };
  std::vector<Side> sides;
  sides.push_back(side(fixture.bare_port, false));
  sides.push_back(side(fixture.ours->Port(), false));
  sides.push_back(side(fixture.ours->Port(), true));
  google::protobuf::Empty empty;
  uint64_t bytes_in = 0;  // of the last reply: not 0 when the counters were found
  auto call = [&](Side& s) {
    grpc::ClientContext context;
    if (s.network_state) {
      ::client::NetworkState traffic;
      const bool ok = s.network->GetNetworkState(&context, empty, &traffic).ok();
      bytes_in = traffic.bytesin();
      return ok;
    }
    ::client::ServerAddress reply;
    return s.stub->GetServerAddress(&context, empty, &reply).ok();
  };
  for (auto& s : sides) {
    if (!call(s)) {  // handshake outside the measured rounds
      state.SkipWithError("warm-up call failed");
      return;
    }
  }
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (auto& s : sides) {
        std::vector<double> micros;
        micros.reserve(kCallsPerRound);
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kCallsPerRound; ++i) {
          const auto sent = std::chrono::steady_clock::now();
          if (!call(s)) {
            state.SkipWithError("call failed");
            return;
          }
          micros.push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                  .count());
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::nth_element(micros.begin(), micros.begin() + kCallsPerRound / 2, micros.end());
        s.rates.push_back(kCallsPerRound / seconds);
        s.p50s.push_back(micros[kCallsPerRound / 2]);
      }
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double bare_rate = median(sides[0].rates), bare_p50 = median(sides[0].p50s);
  state.counters["bare_calls_per_s"] = bare_rate;
  state.counters["bare_p50_us"] = bare_p50;
  const char* names[] = {"", "server_address", "network_state"};
  for (int i = 1; i < 3; ++i) {
    const std::string name = names[i];
    state.counters[name + "_calls_per_s"] = median(sides[i].rates);
    state.counters[name + "_p50_us"] = median(sides[i].p50s);
    state.counters[name + "_calls_ratio"] = median(sides[i].rates) / bare_rate;
    state.counters[name + "_p50_ratio"] = median(sides[i].p50s) / bare_p50;
  }
  state.counters["network_state_bytes_in"] = static_cast<double>(bytes_in);
  state.SetLabel("median of 9 alternating rounds of 400 calls");
}
BENCHMARK(BM_OneClientRatios)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Wall time is used because a caller mostly waits for the reply, which its CPU time would not
// show.
BENCHMARK(BM_BareEcho)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareEchoWithGuard)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OurGetServerAddress)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OurGetNetworkState)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OurGetTunnelState)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
