// The Windows process backend: quoting seen by real children, raw command-line tails seen by
// cmd.exe, output, exit codes, time limits, process listing, and no pipe end leaking into a
// process started by another thread.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/command_line.h"
#include "platform/win32/win32_backends.h"
#include "tests/win32/check.h"

using brim::platform::Command;
using brim::platform::RunningProcess;
using brim::platform::win32::BuildCommandLine;
using brim::platform::win32::Utf8;
using brim::platform::win32::Win32ProcessRunner;

namespace {

const std::vector<std::string> kAwkward = {"plain",
                                           "",
                                           "with blank",
                                           "tab\there",
                                           "a\"b",
                                           "\"quoted\"",
                                           "C:\\Program Files\\",
                                           "trail\\\\",
                                           "a\\\"b",
                                           "x\\\\\"y z",
                                           "binpath=\"C:\\x y\\b.exe\" --logPath \"C:\\l\\\"",
                                           "中文 名"};

Command Cmd(std::string program, std::vector<std::string> args) {
  Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  return command;
}

std::string SelfPath() {
  wchar_t path[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return Utf8(std::wstring_view(path, size));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Child modes.
  if (argc >= 2 && std::wstring(argv[1]) == L"--echo-args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", Utf8(argv[i]).c_str());
    std::fprintf(stderr, "to stderr\n");
    return 7;
  }
  if (argc >= 2 && std::wstring(argv[1]) == L"--sleep") {
    ::Sleep(30000);
    return 0;
  }

  // What CommandLineToArgvW makes of our command lines.
  {
    const std::string line = BuildCommandLine("C:\\Program Files\\x.exe", kAwkward);
    int count = 0;
    wchar_t** parsed = ::CommandLineToArgvW(brim::platform::win32::Wide(line).c_str(), &count);
    CHECK(parsed != nullptr);
    CHECK_EQ(count, static_cast<int>(kAwkward.size()) + 1);
    CHECK_EQ(Utf8(parsed[0]), std::string("C:\\Program Files\\x.exe"));
    for (int i = 1; i < count && i <= static_cast<int>(kAwkward.size()); ++i) {
      if (Utf8(parsed[i]) != kAwkward[i - 1]) {
        brim::wintest::Fail(__FILE__, __LINE__, "argv mismatch: " + kAwkward[i - 1]);
      }
    }
    ::LocalFree(parsed);
  }

  Win32ProcessRunner runner;
  const std::string self = SelfPath();

  // A real child sees every argument whole; output and exit code come back.
  {
    Command command = Cmd(self, {"--echo-args"});
    command.args.insert(command.args.end(), kAwkward.begin(), kAwkward.end());
    auto result = runner.Run(command);
    CHECK(result.ok());
    CHECK_EQ(result->exit_code, 7);
    std::string expected;
    for (const auto& arg : kAwkward) expected += "[" + arg + "]\r\n";
    CHECK_EQ(result->out, expected);
    CHECK_EQ(result->err, std::string("to stderr\r\n"));
    CHECK(!result->timed_out);
  }

  // cmd.exe reads its script from the raw command line and does not undo argument quoting: the
  // script must arrive exactly as written.
  {
    Command command = Cmd("cmd.exe", {"/c"});
    command.raw_tail = "echo \"a b\" & echo x\"y\"z";
    auto result = runner.Run(command);
    CHECK(result.ok());
    CHECK_EQ(result.value_or({}).out, std::string("\"a b\" \r\nx\"y\"z\r\n"));
    CHECK_EQ(result.value_or({}).exit_code, 0);
  }

  // Time limit ends the child.
  {
    Command command = Cmd(self, {"--sleep"});
    command.timeout = std::chrono::milliseconds(300);
    const auto began = std::chrono::steady_clock::now();
    auto result = runner.Run(command);
    const auto took = std::chrono::steady_clock::now() - began;
    CHECK(result.ok() && result->timed_out);
    CHECK(took < std::chrono::seconds(10));
  }

  // A program that does not exist.
  {
    auto result = runner.Run(Cmd("C:\\no\\such\\program.exe", {"x"}));
    CHECK(!result.ok());
    CHECK(!result.ok() && result.error().message.find("program.exe") != std::string::npos);
  }

  // Followed output, line by line, stdout and stderr each on its own.
  {
    auto child = runner.Start(Cmd(self, {"--echo-args", "one", "two words"}));
    CHECK(child.ok());
    if (child.ok()) {
      std::vector<std::string> out;
      std::vector<std::string> err;
      for (brim::platform::OutputLine line; (*child)->ReadLine(line);) {
        (line.stream == brim::platform::OutputStream::kOut ? out : err).push_back(line.text);
      }
      CHECK_EQ(out, (std::vector<std::string>{"[one]", "[two words]"}));
      CHECK_EQ(err, (std::vector<std::string>{"to stderr"}));
      CHECK_EQ((*child)->Wait().value_or(-1), 7);
    }
  }

  // Listing and liveness.
  {
    auto list = runner.ListProcesses();
    CHECK(list.ok());
    bool found_self = false;
    for (const auto& p : *list) {
      if (p.pid == static_cast<int>(::GetCurrentProcessId())) found_self = true;
    }
    CHECK(found_self);
    CHECK(runner.IsAlive(static_cast<int>(::GetCurrentProcessId())).value_or(false));

    auto sleeper = runner.Start(Cmd(self, {"--sleep"}));
    CHECK(sleeper.ok());
    if (sleeper.ok()) {
      const int pid = (*sleeper)->Pid();
      CHECK(runner.IsAlive(pid).value_or(false));
      (*sleeper)->Kill();
      (void)(*sleeper)->Wait();
      CHECK(!runner.IsAlive(pid).value_or(true));
    }
  }
  // Runs on several threads while other threads start long-lived children: a child must inherit
  // only its own standard handles, or it holds a concurrent run's pipe open and that run waits
  // for the end of its output for as long as the child lives.
  {
    constexpr int kRunThreads = 3;
    constexpr int kRunsEach = 12;
    constexpr int kMaxSleeperRounds = 25;
    std::atomic<int> runs_finished{0};
    std::atomic<int> bad_runs{0};
    std::atomic<int> slow_runs{0};
    std::vector<std::unique_ptr<RunningProcess>> started;
    std::vector<int> detached;
    std::thread starter([&] {
      for (int i = 0; i < kMaxSleeperRounds && runs_finished < kRunThreads; ++i) {
        auto child = runner.Start(Cmd(self, {"--sleep"}));
        if (child.ok()) started.push_back(std::move(child).value());
        auto pid = runner.StartDetached(Cmd(self, {"--sleep"}));
        if (pid.ok()) detached.push_back(*pid);
      }
    });
    std::vector<std::thread> run_threads;
    for (int t = 0; t < kRunThreads; ++t) {
      run_threads.emplace_back([&] {
        for (int i = 0; i < kRunsEach; ++i) {
          const auto began = std::chrono::steady_clock::now();
          auto result = runner.Run(Cmd(self, {"--echo-args", "x"}));
          if (std::chrono::steady_clock::now() - began > std::chrono::seconds(5)) ++slow_runs;
          if (!result.ok() || result->out != "[x]\r\n") ++bad_runs;
        }
        ++runs_finished;
      });
    }
    // A stuck run returns only when the child holding its pipe ends: wait a bounded time, then
    // end every long-lived child so the threads can be joined either way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (runs_finished < kRunThreads && std::chrono::steady_clock::now() < deadline) ::Sleep(50);
    const bool finished_in_time = runs_finished == kRunThreads;
    starter.join();
    for (auto& child : started) child->Kill();
    for (const int pid : detached) {
      HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
      if (process != nullptr) {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
      }
    }
    for (auto& thread : run_threads) thread.join();
    CHECK(finished_in_time);
    CHECK_EQ(slow_runs.load(), 0);
    CHECK_EQ(bad_runs.load(), 0);
    CHECK(!started.empty() && !detached.empty());
    std::printf("process: %zu started and %zu detached long-lived children during %d runs\n",
                started.size(), detached.size(), kRunThreads * kRunsEach);
  }

  return brim::wintest::Finish("process");
}
