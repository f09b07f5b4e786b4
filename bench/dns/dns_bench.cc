// The local resolver under load on 127.0.0.1: queries per second and median latency, answered
// locally and forwarded to an upstream of our own, beside dnsmasq forwarding to the same
// upstream in the same run (no cache, and a name of its own for every query, so that neither
// can answer or merge a query without forwarding it) and the upstream asked directly.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/logger/logger.h"
#include "daemon/service/dns/local_dns.h"
#include "daemon/service/state/state.h"
#include "tests/daemon/service/dns/dns_peer.h"

// Sends DNS load over loopback and reports throughput, median latency and lost queries as
// benchmark counters. Shared() builds one Setup on first use, an upstream and a resolver pointed
// at it, and the benchmarks read their ports from there. Measure runs the clients and returns a
// Load, which Report copies into the counters. The direct benchmark has its own single-client loop
// instead, and the dnsmasq one starts and stops a child process around Measure. One iteration of
// each is already a full load, so they are registered with Iterations(1).
extern char** environ;

namespace {

using namespace std::chrono_literals;
using brim::dnstest::Bytes;

// Total for one Measure call: 4000 / 8 gives each client 500. Keep it a multiple of kConcurrency,
// or the integer division drops the remainder.
constexpr int kQueries = 4000;
constexpr int kConcurrency = 8;
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// Result of one run. Only answered queries enter qps and p50_us, so both stay 0 when nothing was
// answered and lost tells why.
struct Load {
  double qps = 0;
  double p50_us = 0;
  int lost = 0;
};

// `kConcurrency` clients, each asking its share one query at a time from its own socket;
// `name` gives the name of client c's i-th query.
template <typename Name>
Load Measure(uint16_t port, const Name& name) {
  std::vector<std::vector<double>> latencies(kConcurrency);
  std::atomic<int> lost{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kConcurrency; ++c) {
      clients.emplace_back([&, c] {
        int fd = brim::dnstest::BoundSocket("127.0.0.1", 0);
        sockaddr_in to = brim::dnstest::Endpoint("127.0.0.1", port);
        for (int i = 0; i < kQueries / kConcurrency; ++i) {
          Bytes query = brim::dnstest::MakeQuery(static_cast<uint16_t>(c * 4096 + i), name(c, i));
          auto sent = std::chrono::steady_clock::now();
          sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          auto reply = brim::dnstest::ReceiveFor(fd, 1000ms);
          if (!reply) {
            ++lost;
            continue;
          }
          latencies[c].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                  .count());
        }
        close(fd);
      });
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Load load;
  load.lost = lost;
  load.qps = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2),
                     all.end());
    load.p50_us = all[all.size() / 2];
  }
  return load;
}

void Report(benchmark::State& state, const Load& load) {
  state.counters["qps"] = load.qps;
  state.counters["p50_us"] = load.p50_us;
  state.counters["lost"] = load.lost;
}

// The upstream on 127.0.0.2 and the resolver forwarding to it, shared by the benchmarks.
struct Setup {
  Setup() {
    brim::logger::ResetLoggerFile("/tmp/brim_dns_bench.log", brim::logger::Settings{});
    brim::logger::SetLevel(brim::logger::Level::kInfo);
    upstream = std::make_unique<brim::dnstest::Responder>("127.0.0.2", 0, "192.0.2.10");
    brim::state::VpnState.Update(brim::constant::ConnectionState::Connected);
    brim::state::AppDomains.Update(std::make_shared<const std::map<std::string, int>>());
    brim::dns::ResolverOptions options;
    options.listen_port = 0;
    options.upstream_port = upstream->port();
    options.is_windows7 = [] { return true; };
    resolver = std::make_unique<brim::dns::Resolver>(tasks.AsSpawner(), options);
    resolver->CheckLocalDNS();
    brim::state::InterfaceDnsBackup.Update(
        std::make_shared<const std::map<std::string, brim::model::NetInterfaceDNSInfo>>(
            std::map<std::string, brim::model::NetInterfaceDNSInfo>{
                {"1", {false, "127.0.0.2", ""}}}));
    for (int i = 0; i < 200 && resolver->UpstreamServers()->empty(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    resolver->StartupLocalDNS();
  }
  std::unique_ptr<brim::dnstest::Responder> upstream;
  brim::tasks::TaskGroup tasks;  // outlives the resolver
  std::unique_ptr<brim::dns::Resolver> resolver;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_OurResolverLocalAnswer(benchmark::State& state) {
  Load load;
  for (auto _ : state) {
    load = Measure(Shared().resolver->port(), [](int, int) { return std::string("localhost"); });
  }
  Report(state, load);
}
BENCHMARK(BM_OurResolverLocalAnswer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UpstreamDirect(benchmark::State& state) {
  // Not through 127.0.0.1: the upstream listens on 127.0.0.2 only.
  Load load;
  for (auto _ : state) {
    const uint16_t port = Shared().upstream->port();
    std::vector<double> l;
    int fd = brim::dnstest::BoundSocket("127.0.0.1", 0);
    sockaddr_in to = brim::dnstest::Endpoint("127.0.0.2", port);
    auto start = std::chrono::steady_clock::now();
    // Sends one client's share, 500 queries, so the latency is that of an upstream with no other
    // load from this benchmark.
    for (int i = 0; i < kQueries / kConcurrency; ++i) {
      Bytes q = brim::dnstest::MakeQuery(static_cast<uint16_t>(i), "www.example.org");
      auto sent = std::chrono::steady_clock::now();
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (!brim::dnstest::ReceiveFor(fd, 1000ms)) {
        ++load.lost;
        continue;
      }
      l.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                      .count());
    }
    close(fd);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    load.qps = static_cast<double>(l.size()) / seconds;
    if (!l.empty()) {
      std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(l.size() / 2), l.end());
      load.p50_us = l[l.size() / 2];
    }
  }
  Report(state, load);
  state.SetLabel("one client, sequential");
}
BENCHMARK(BM_UpstreamDirect)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A name no earlier query asked for.
std::string Fresh(int round, int c, int i) {
  return "q" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i) +
         ".example.org";
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Nanoseconds a thread has run, from the scheduler's account (finer than CPU-time ticks); 0 when
// it cannot be read.
double RunNanoseconds(const std::string& schedstat) {
  std::ifstream in(schedstat);
  double ns = 0;
  in >> ns;
  return in ? ns : 0;
}

// The scheduler's account of our serving thread (named "local dns"); empty when not found.
std::string OurServingThread() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "local dns") return (task.path() / "schedstat").string();
  }
  return "";
}

// Ours and dnsmasq forwarding to the same upstream, in alternating rounds of the same run; the
// ratios are ours over dnsmasq's (qps: higher is better, p50: lower is better; cpu: the serving
// thread's run time per query, lower is better). `upstream_per_q` shows that each forwarded every
// query.
void BM_ForwardedVsDnsmasq(benchmark::State& state) {
  if (access(kDnsmasq, X_OK) != 0) {
    state.SkipWithError("dnsmasq missing: install Debian's dnsmasq-base");
    for (auto _ : state) {
    }
    return;
  }
  auto& shared = Shared();
  uint16_t port = 0;
  close(brim::dnstest::BoundSocket("127.0.0.1", 0, &port));
  const std::string server = "--server=127.0.0.2#" + std::to_string(shared.upstream->port());
  const std::string listen = "--port=" + std::to_string(port);
  std::vector<std::string> args = {kDnsmasq,
                                   "-k",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "-C",
                                   "/dev/null",
                                   server,
                                   listen,
                                   "--listen-address=127.0.0.1",
                                   "--bind-interfaces",
                                   "--cache-size=0",
                                   "--pid-file=",
                                   "--log-facility=/dev/null"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, kDnsmasq, nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("dnsmasq could not be started");
    for (auto _ : state) {
    }
    return;
  }
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready =
        brim::dnstest::Ask(port, brim::dnstest::MakeQuery(1, "ready.example"), 50ms).has_value();
  }
  constexpr int kRounds = 3;
  const std::string ours_run = OurServingThread();
  const std::string theirs_run = "/proc/" + std::to_string(pid) + "/schedstat";
  double our_cpu = 0, their_cpu = 0;
  std::vector<double> our_qps, our_p50, their_qps, their_p50;
  int lost = 0;
  int round = 0;
  double our_upstream = 0, their_upstream = 0;
  for (auto _ : state) {
    for (int r = 0; ready && r < kRounds; ++r) {
      int before = shared.upstream->queries();
      double ran = RunNanoseconds(ours_run);
      Load ours =
          Measure(shared.resolver->port(), [&](int c, int i) { return Fresh(round, c, i); });
      ++round;
      our_cpu += RunNanoseconds(ours_run) - ran;
      our_upstream += shared.upstream->queries() - before;
      before = shared.upstream->queries();
      ran = RunNanoseconds(theirs_run);
      Load theirs = Measure(port, [&](int c, int i) { return Fresh(round, c, i); });
      ++round;
      their_cpu += RunNanoseconds(theirs_run) - ran;
      their_upstream += shared.upstream->queries() - before;
      our_qps.push_back(ours.qps);
      our_p50.push_back(ours.p50_us);
      their_qps.push_back(theirs.qps);
      their_p50.push_back(theirs.p50_us);
      lost += ours.lost + theirs.lost;
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (!ready) {
    state.SkipWithError("dnsmasq did not answer");
    return;
  }
  const double asked = static_cast<double>(kRounds) * kQueries;
  state.counters["qps"] = Median(our_qps);
  state.counters["p50_us"] = Median(our_p50);
  state.counters["dnsmasq_qps"] = Median(their_qps);
  state.counters["dnsmasq_p50_us"] = Median(their_p50);
  state.counters["qps_ratio"] = Median(our_qps) / Median(their_qps);
  state.counters["p50_ratio"] = Median(our_p50) / Median(their_p50);
  if (our_cpu > 0 && their_cpu > 0) state.counters["cpu_per_q_ratio"] = our_cpu / their_cpu;
  state.counters["upstream_per_q"] = our_upstream / asked;
  state.counters["dnsmasq_upstream_per_q"] = their_upstream / asked;
  state.counters["lost"] = lost;
  state.SetLabel("--cache-size=0, median of 3 rounds each");
}
BENCHMARK(BM_ForwardedVsDnsmasq)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
