// Lines per second through the process-wide logger into the rotating file (1 MiB, 5 backups,
// gzip), the real configuration of the service.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon/logger/logger.h"
#include "daemon/logger/rotating_writer.h"

namespace {

namespace fs = std::filesystem;

// Measures three logging paths: a line through the process-wide logger to its file, a debug line
// dropped by level, and a line handed straight to a RotatingWriter. The file benchmarks write into
// one temporary directory, created on the first BenchDir() call. A hand-written main runs them,
// then detaches the logger and removes that directory.
std::string BenchDir() {
  static const std::string dir = [] {
    std::string templ = (fs::temp_directory_path() / "brim-logging-bench-XXXXXX").string();
    const char* made = ::mkdtemp(templ.data());
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

void BM_InfoLineToRotatingFile(benchmark::State& state) {
  // Only thread 0 sets up the shared logger. Benchmark threads wait for each other at the start
  // and end of the loop, so no line precedes the reset and Sync follows the last one.
  if (state.thread_index() == 0) {
    brim::logger::ResetLoggerFile(BenchDir() + "/BrimClientCoreService.log",
                                  brim::logger::Settings{1, 5, 7});
    brim::logger::SetLevel(brim::logger::Level::kInfo);
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    brim::logger::Info("[client message][network]: outbound ip refreshed -> ", i++, " latency ms ",
                       12);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) brim::logger::Sync();
}
BENCHMARK(BM_InfoLineToRotatingFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_FilteredDebugLine(benchmark::State& state) {
  brim::logger::SetLevel(brim::logger::Level::kInfo);
  std::int64_t i = 0;
  for (auto _ : state) brim::logger::Debug("dropped at info level ", i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredDebugLine);

void BM_RotatingWriterRaw(benchmark::State& state) {
  brim::logger::RotatingWriter::Options options;
  options.path = BenchDir() + "/raw.log";
  // 1 MiB, as in the logger benchmark. The 64-byte line fills it after 16384 writes, so rotation
  // is part of the cost.
  options.max_bytes = std::int64_t{1024} * 1024;
  options.max_backups = 5;
  brim::logger::RotatingWriter writer(options);
  const std::string line = "2024-01-09 16:05:01 [INFO] a line of typical length for the log\n";
  for (auto _ : state) benchmark::DoNotOptimize(writer.Write(line).ok());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
  writer.WaitIdle();
}
BENCHMARK(BM_RotatingWriterRaw);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Moves the logger off its file before the directory is deleted.
  brim::logger::ResetToStderr();
  std::error_code ec;
  fs::remove_all(BenchDir(), ec);
  return 0;
}
