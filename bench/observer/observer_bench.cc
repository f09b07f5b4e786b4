// Property::Update throughput with 1 to 16 streams following every update beside the writer
// alone, and whether memory stays flat once the followers have caught up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "daemon/lib/observer/property.h"

namespace {

long ResidentKb() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// One writer making `updates` updates while `followers` streams follow each one; the clock runs
// until every follower has seen the last value, so keeping up is part of the cost.
double UpdatesPerSecond(int followers, long updates) {
  brim::observer::Property<long> property(0);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(followers));
  for (int f = 0; f < followers; ++f) {
    threads.emplace_back([stream = property.Observe(), updates]() mutable {
      long expected = 1;
      while (true) {
        const long v = stream.WaitNext();
        if (v < 0) return;
        if (v != expected++) std::abort();  // lost, merged or reordered
        if (v == updates) expected = -1;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  for (long value = 1; value <= updates; ++value) property.Update(value);
  property.Update(-1);
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(updates) / seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Beside the rate with N followers, the anchor of the same run: the writer with no follower.
// The ratio and the cost each follower adds are what to compare across machines.
void BM_PropertyUpdate(benchmark::State& state) {
  const int followers = static_cast<int>(state.range(0));
  constexpr long kUpdates = 200'000;
  constexpr int kRounds = 5;
  std::vector<double> rates, anchors;
  const long rss_before = ResidentKb();
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      anchors.push_back(UpdatesPerSecond(0, kUpdates));
      rates.push_back(UpdatesPerSecond(followers, kUpdates));
    }
  }
  const double rate = Median(rates);
  const double anchor = Median(anchors);
  state.counters["followers"] = followers;
  state.counters["updates_per_s"] = rate;
  state.counters["anchor_per_s"] = anchor;
  state.counters["ratio"] = rate / anchor;
  state.counters["ns_per_follower"] = followers > 0 ? (1e9 / rate - 1e9 / anchor) / followers : 0.0;
  state.counters["rss_growth_kb"] = static_cast<double>(ResidentKb() - rss_before);
}
BENCHMARK(BM_PropertyUpdate)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A long run with 8 followers to show memory staying flat (states are released as streams move).
void BM_PropertyUpdateLongRun(benchmark::State& state) {
  for (auto _ : state) {
    brim::observer::Property<long> property(0);
    constexpr int kFollowers = 8;
    std::vector<std::thread> threads;
    threads.reserve(kFollowers);
    for (int f = 0; f < kFollowers; ++f) {
      threads.emplace_back([stream = property.Observe()]() mutable {
        while (stream.WaitNext() >= 0) {
        }
      });
    }
    const long before = ResidentKb();
    long peak = before;
    for (long i = 1; i <= 2'000'000; ++i) {
      property.Update(i);
      if (i % 200'000 == 0) peak = std::max(peak, ResidentKb());
    }
    property.Update(-1);
    for (auto& t : threads) t.join();
    state.counters["rss_peak_growth_kb"] = static_cast<double>(peak - before);
    state.counters["rss_end_growth_kb"] = static_cast<double>(ResidentKb() - before);
  }
  state.SetItemsProcessed(state.iterations() * 2'000'000);
}
BENCHMARK(BM_PropertyUpdateLongRun)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
