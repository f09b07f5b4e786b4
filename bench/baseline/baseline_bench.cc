// Costs of the baseline engine: one operator, a three-test rule whose scripts answer at once,
// and the engine's overhead per real script beside starting `/bin/sh -c true` directly.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/logger/logger.h"
#include "daemon/service/baseline/engine.h"
#include "daemon/service/baseline/operators.h"
#include "daemon/service/baseline/rule.h"
#include "platform/fake/fake_host.h"
#include "platform/host.h"

extern char** environ;

namespace brim::baseline {
namespace {

// The product logs at info level into its file; the benchmarks do the same.
void logToFile() {
  static bool done = [] {
    auto dir =
        std::filesystem::temp_directory_path() / ("baseline-bench-" + std::to_string(::getpid()));
    logger::ResetLoggerFile((dir / "bench.log").string(), logger::Settings{100, 1, 0});
    logger::SetLevel(logger::Level::kInfo);
    return true;
  }();
  (void)done;
}

// Checks as on 64-bit Windows 10.
CheckOptions windows10() {
  CheckOptions options;
  options.matches = [](const std::string& token) {
    return machineid::MatchOperatingSystemWith(token, "10", "64");
  };
  return options;
}

void BM_OperatorGreaterThanNumbers(benchmark::State& state) {
  logToFile();
  const std::string output = "1024", value = "512";
  for (auto _ : state) benchmark::DoNotOptimize(operatorGreaterThan(output, value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OperatorGreaterThanNumbers);

void BM_OperatorRegexMatch(benchmark::State& state) {
  logToFile();
  const std::string output = "    EnableLUA    REG_DWORD    0x1\r\n",
                    value = "EnableLUA\\s+REG_DWORD\\s+0x1";
  // Kept compiled, as the service's checks keep it.
  PatternCache patterns;
  for (auto _ : state) benchmark::DoNotOptimize(operatorRegexMatch(output, value, &patterns));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OperatorRegexMatch);

void BM_OperatorEqual(benchmark::State& state) {
  logger::SetLevel(logger::Level::kInfo);  // its lines are debug: dropped at info
  const std::string output = "  enrolled\n", value = "enrolled";
  for (auto _ : state) benchmark::DoNotOptimize(operatorEuqal(output, value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OperatorEqual);

// Three script tests under "must"; the command interpreter is a fake that answers at once.
void BM_CheckRuleThreeTestsNoScripts(benchmark::State& state) {
  logToFile();
  // Arg 1: only warnings and errors reach the log, to show the engine's own cost beside the
  // cost of its info lines (each one a write to the log file).
  logger::SetLevel(state.range(0) == 1 ? logger::Level::kWarn : logger::Level::kInfo);
  platform::fake::FakeHost fakes;
  platform::ScopedHost scoped(fakes.host());
  fakes.process.SetOutput("cmd.exe", {"/c", "a"}, {0, "10", "", false});
  fakes.process.SetOutput("cmd.exe", {"/c", "b"}, {0, "Running\r\n", "", false});
  fakes.process.SetOutput("cmd.exe", {"/c", "c"}, {0, "True", "", false});
  auto rule = ParseRule(R"({"id": "B1", "name": "bench", "inspection": [{"os": ["windows_*_*"],
      "bool": {"must": [{"match": {"script": "a", "operator": ">=", "value": "8"}},
                        {"match": {"script": "b", "operator": "contains", "value": "Running"}},
                        {"match": {"script": "c", "operator": "=", "value": "True"}}]}}]})");
  if (!rule.ok()) {
    state.SkipWithError("rule did not parse");
    return;
  }
  const CheckOptions options = windows10();
  for (auto _ : state) {
    benchmark::DoNotOptimize(checkRule(*rule, options));
    fakes.process.ClearCommands();  // the fake keeps every command; keep its memory flat
  }
  state.SetItemsProcessed(state.iterations());
  logger::SetLevel(logger::Level::kInfo);
}
BENCHMARK(BM_CheckRuleThreeTestsNoScripts)->Arg(0)->Arg(1);

// Bare cost: posix_spawn of /bin/sh -c true and wait.
void BM_BareShTrue(benchmark::State& state) {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareShTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same process through the platform layer's runner (pipes, time limit).
void BM_PlatformRunShTrue(benchmark::State& state) {
  auto* runner = platform::Current().process;
  platform::Command cmd{"/bin/sh", {"-c", "true"}, std::chrono::seconds(120), "", true};
  for (auto _ : state) benchmark::DoNotOptimize(runner->Run(cmd).ok());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlatformRunShTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One script test through the engine: "cmd.exe /c true" -> /bin/sh -c true, compared, logged.
void BM_EngineScriptTestShTrue(benchmark::State& state) {
  logToFile();
  const Match match{"true", "", "contains"};
  for (auto _ : state) benchmark::DoNotOptimize(checkMatchField(match));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineScriptTestShTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brim::baseline

BENCHMARK_MAIN();
