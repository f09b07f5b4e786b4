// The adapter list of this machine through the real POSIX backend: with the configuration cache
// cold (every adapter's configuration is asked, as on the first call or after 10 s) and warm (as
// in the five lookups of one list), one adapter's byte counters, and the route reader over a
// listing of many routes.
#include <benchmark/benchmark.h>

#include <string>

#include "daemon/logger/logger.h"
#include "daemon/service/system/system.h"

namespace {

void QuietLog() {
  static const bool done = [] {
    brim::logger::SetLevel(brim::logger::Level::kWarn);
    return true;
  }();
  (void)done;
}

void BM_GetNetAdaptersColdCache(benchmark::State& state) {
  QuietLog();
  size_t listed = 0;
  for (auto _ : state) {
    brim::system::AdapterConfigurationCache cache;
    auto adapters = brim::system::GetNetAdapters(cache);
    if (!adapters) {
      state.SkipWithError(adapters.message().c_str());
      return;
    }
    listed = adapters->size();
    benchmark::DoNotOptimize(adapters);
  }
  state.counters["adapters"] = static_cast<double>(listed);
}
BENCHMARK(BM_GetNetAdaptersColdCache);

void BM_GetNetAdaptersWarmCache(benchmark::State& state) {
  QuietLog();
  brim::system::AdapterConfigurationCache cache;
  for (auto _ : state) {
    auto adapters = brim::system::GetNetAdapters(cache);
    if (!adapters) {
      state.SkipWithError(adapters.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(adapters);
  }
}
BENCHMARK(BM_GetNetAdaptersWarmCache);

// The traffic counters of one adapter (the network state asks on every call), reader chosen by
// the Windows version and width each time.
void BM_GetNetAdapterIO(benchmark::State& state) {
  QuietLog();
  for (auto _ : state) {
    auto counters = brim::system::GetNetAdapterIO("lo");
    benchmark::DoNotOptimize(counters);
  }
}
BENCHMARK(BM_GetNetAdapterIO);

void BM_ParseRoutePrint(benchmark::State& state) {
  std::string listing =
      "IPv4 Route Table\r\nActive Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
  for (int i = 0; i < state.range(0); ++i) {
    const std::string net = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    listing +=
        "        " + net + ".0    255.255.255.0         On-link      192.168.1.23    281\r\n";
  }
  for (auto _ : state) {
    auto routes = brim::system::ParseRoutePrint(listing);
    benchmark::DoNotOptimize(routes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listing.size()));
}
BENCHMARK(BM_ParseRoutePrint)->Arg(100)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
