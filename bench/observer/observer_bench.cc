// Property::Update throughput with 0, 1 and 8 streams following every update, and whether
// memory stays flat once the followers have caught up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

void BM_PropertyUpdate(benchmark::State& state) {
  const int followers = static_cast<int>(state.range(0));
  brim::observer::Property<long> property(0);
  std::vector<std::atomic<long>> seen(static_cast<std::size_t>(followers));
  std::vector<std::thread> threads;
  for (int f = 0; f < followers; ++f) {
    auto stream = property.Observe();
    threads.emplace_back([stream, &seen, f]() mutable {
      while (true) {
        long v = stream.WaitNext();
        seen[static_cast<std::size_t>(f)].store(v, std::memory_order_relaxed);
        if (v < 0) return;
      }
    });
  }
  const long rss_before = ResidentKb();
  long value = 0;
  for (auto _ : state) property.Update(++value);
  // Keeping up is part of the cost: the clock runs until every follower has seen the last value.
  property.Update(-1);
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["followers"] = followers;
  state.counters["rss_growth_kb"] = static_cast<double>(ResidentKb() - rss_before);
}
BENCHMARK(BM_PropertyUpdate)->Arg(0)->Arg(1)->Arg(8)->UseRealTime();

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
