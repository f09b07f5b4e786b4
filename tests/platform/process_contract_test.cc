// The process runner contract, checked against the fake and the real runner, plus what only the
// real runner does: pipes, time limits, the cmd mapping, detached starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <type_traits>

#include "platform/fake/fake_process.h"
#include "platform/posix/posix_backends.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TempDir;

// Polls `condition` for up to five seconds.
template <typename F>
bool Eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

const Command kFailing{"sh", {"-c", "printf 'to out'; printf 'to err' >&2; exit 3"}, {}, {}};
const Command kLines{"sh", {"-c", "printf 'first\\nsecond line\\n\\nlast'; exit 5"}, {}, {}};
const Command kSleeper{"sleep", {"30"}};

// The fake answers what the real programs above do.
struct FakeEnv {
  fake::FakeProcessRunner runner;
  FakeEnv() {
    runner.SetOutput(kFailing.program, kFailing.args, ProcessOutput{3, "to out", "to err", false});
    runner.SetStartOutput("sh",
                          std::make_shared<fake::FakeOutput>(
                              std::vector<std::string>{"first", "second line", "", "last"}, 5));
    runner.AddProgram("sleep");
  }
  void Stop(int pid) { runner.RemoveProcess(pid); }
};

struct PosixEnv {
  posix::PosixProcessRunner runner;
  void Stop(int pid) { ::kill(pid, SIGKILL); }
};

template <typename Env>
class ProcessContract : public ::testing::Test {
 protected:
  Env env_;
  ProcessRunner& runner() { return env_.runner; }
};

using Backends = ::testing::Types<FakeEnv, PosixEnv>;
TYPED_TEST_SUITE(ProcessContract, Backends);

TYPED_TEST(ProcessContract, RunReturnsExitCodeAndBothOutputs) {
  auto result = this->runner().Run(kFailing);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->out, "to out");
  EXPECT_EQ(result->err, "to err");
  EXPECT_FALSE(result->timed_out);
}

TYPED_TEST(ProcessContract, MissingProgramIsNotFound) {
  for (const auto* method : {"Run", "Start", "StartDetached"}) {
    SCOPED_TRACE(method);
    const Command command{"no-such-tool-7f3a.exe", {"/x"}};
    Error error;
    if (std::string(method) == "Run") {
      auto r = this->runner().Run(command);
      ASSERT_FALSE(r.ok());
      error = r.error();
    } else if (std::string(method) == "Start") {
      auto r = this->runner().Start(command);
      ASSERT_FALSE(r.ok());
      error = r.error();
    } else {
      auto r = this->runner().StartDetached(command);
      ASSERT_FALSE(r.ok());
      error = r.error();
    }
    EXPECT_EQ(error.code, kNotFound);
  }
}

TYPED_TEST(ProcessContract, StartFollowsOutputLineByLine) {
  auto process = this->runner().Start(kLines);
  ASSERT_TRUE(process.ok()) << process.message();
  std::vector<std::string> lines;
  std::string line;
  while ((*process)->ReadLine(line)) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("first", "second line", "", "last"));
  EXPECT_FALSE((*process)->ReadLine(line));
  auto code = (*process)->Wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 5);
  EXPECT_GT((*process)->Pid(), 0);
}

TYPED_TEST(ProcessContract, DetachedProcessIsListedAndAliveUntilStopped) {
  auto pid = this->runner().StartDetached(kSleeper);
  ASSERT_TRUE(pid.ok()) << pid.message();
  EXPECT_TRUE(*this->runner().IsAlive(*pid));
  auto list = this->runner().ListProcesses();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const ProcessInfo& p) {
    return p.pid == *pid && p.image_name == "sleep";
  }));
  this->env_.Stop(*pid);
  EXPECT_TRUE(Eventually([&] { return !*this->runner().IsAlive(*pid); }));
}

Command WithTail(Command command, std::string tail) {
  command.raw_tail = std::move(tail);
  return command;
}

TYPED_TEST(ProcessContract, RawTailArrivesAsOneLastArgumentUntouched) {
  const Command command = WithTail({"printf", {"[%s]", "a"}}, "b \"c\" \\d\\");
  if constexpr (std::is_same_v<TypeParam, FakeEnv>) {
    this->env_.runner.SetOutput(command, {0, "[a][b \"c\" \\d\\]", "", false});
  }
  auto result = this->runner().Run(command);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->out, "[a][b \"c\" \\d\\]");
  // Without the tail it is another command.
  auto without = this->runner().Run({"printf", {"[%s]", "a"}});
  EXPECT_TRUE(!without.ok() || without->out == "[a]");
}

TYPED_TEST(ProcessContract, NoProcessIdIsNeverAlive) {
  for (int pid : {0, -1, -::getpid()}) EXPECT_FALSE(*this->runner().IsAlive(pid)) << pid;
}

// ---- the real runner only ----

TEST(PosixProcessTest, ResolvesProgramsAsTheHostNamesThem) {
  struct Case {
    Command command;
    std::vector<std::string> argv;  // argv[0] compared by file name
  };
  const std::vector<Case> cases = {
      {{"cmd.exe", {"/c", "echo", "a  b", "&&", "exit", "4"}}, {"sh", "-c", "echo a  b && exit 4"}},
      {{"CMD", {"/C", "tasklist"}}, {"sh", "-c", "tasklist"}},
      {{"C:\\Windows\\System32\\cmd.exe", {"/c", "x"}}, {"sh", "-c", "x"}},
      {{"sh.exe", {"-c", "true"}}, {"sh", "-c", "true"}},
      {{"C:\\Windows\\System32\\sleep.exe", {"1"}}, {"sleep", "1"}},
      {{"/bin/sh", {"/c", "x"}}, {"sh", "/c", "x"}},
      // The script as a raw tail: the whole script, quotes and all.
      {WithTail({"cmd.exe", {"/c"}}, "echo \"a b\" && echo x\"y\"z"),
       {"sh", "-c", "echo \"a b\" && echo x\"y\"z"}},
      {WithTail({"cmd.exe", {"/c", "echo"}}, "x  y"), {"sh", "-c", "echo x  y"}},
      {WithTail({"cmd.exe", {"/c"}}, ""), {"sh", "-c", ""}},
      {WithTail({"sh.exe", {"-c"}}, "exit 3"), {"sh", "-c", "exit 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.program);
    auto argv = posix::ResolveCommand(c.command);
    ASSERT_TRUE(argv.ok()) << argv.message();
    ASSERT_EQ(argv->size(), c.argv.size());
    EXPECT_EQ(std::filesystem::path((*argv)[0]).filename(), c.argv[0]);
    EXPECT_TRUE(std::filesystem::path((*argv)[0]).is_absolute());
    for (size_t i = 1; i < c.argv.size(); ++i) EXPECT_EQ((*argv)[i], c.argv[i]);
  }
  EXPECT_EQ(posix::ResolveCommand({"cmd.exe", {"/k", "x"}}).error().code, kNotFound);
  EXPECT_EQ(posix::ResolveCommand({"", {}}).error().code, kNotFound);
}

TEST(PosixProcessTest, ArgumentsArriveOneByOneUntouched) {
  posix::PosixProcessRunner runner;
  auto result =
      runner.Run({"printf", {"[%s]", "a b", "\"quoted\" 'single'", "", "$HOME;|&*", "中文"}});
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->out, "[a b][\"quoted\" 'single'][][$HOME;|&*][中文]");

  auto script = runner.Run({"cmd.exe", {"/c", "echo", "hello", "&&", "exit", "4"}});
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->out, "hello\n");
  EXPECT_EQ(script->exit_code, 4);

  auto raw = runner.Run(WithTail({"cmd.exe", {"/c"}}, "echo \"a b\" && echo x\"y\"z; exit 5"));
  ASSERT_TRUE(raw.ok()) << raw.message();
  EXPECT_EQ(raw->out, "a b\nxyz\n");
  EXPECT_EQ(raw->exit_code, 5);
}

TEST(PosixProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  posix::PosixProcessRunner runner;
  // Alternating 64 KiB blocks: reading one pipe after the other would block the child.
  auto result = runner.Run({"sh",
                            {"-c",
                             "i=0; while [ $i -lt 8 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                             "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done"},
                            10s});
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->out, std::string(size_t{8} * 65536, 'o'));
  EXPECT_EQ(result->err, std::string(size_t{8} * 65536, 'e'));
}

TEST(PosixProcessTest, TimeLimitKillsTheWholeTree) {
  posix::PosixProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  auto result = runner.Run({"sh", {"-c", "sleep 30 & echo $!; sleep 30"}, 300ms});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(result->timed_out);
  EXPECT_LT(elapsed, 5s);
  const int grandchild = std::atoi(result->out.c_str());
  ASSERT_GT(grandchild, 0) << result->out;
  EXPECT_TRUE(Eventually([&] { return !*runner.IsAlive(grandchild); }));
}

TEST(PosixProcessTest, RunEndsWhenTheChildExitsEvenIfItsChildKeepsThePipes) {
  posix::PosixProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  auto result = runner.Run({"sh", {"-c", "sleep 30 & echo $!"}});
  ASSERT_TRUE(result.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const int left_behind = std::atoi(result->out.c_str());
  ASSERT_GT(left_behind, 0);
  ::kill(left_behind, SIGKILL);
}

TEST(PosixProcessTest, ChildrenDoNotInheritBlockedStopSignals) {
  posix::PosixProcessRunner runner;
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
  auto result = runner.Run({"sh", {"-c", "kill -TERM $$; echo survived"}, 10s});
  auto process = runner.Start({"sh", {"-c", "kill -TERM $$; echo survived"}});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->exit_code, 128 + SIGTERM);
  EXPECT_EQ(result->out, "");
  ASSERT_TRUE(process.ok());
  EXPECT_EQ(*(*process)->Wait(), 128 + SIGTERM);
}

TEST(PosixProcessTest, WorkingDirectoryAndLineEnds) {
  TempDir dir;
  posix::PosixProcessRunner runner;
  auto pwd = runner.Run({"pwd", {}, std::nullopt, dir.path()});
  ASSERT_TRUE(pwd.ok());
  EXPECT_EQ(pwd->out, std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_FALSE(runner.Run({"pwd", {}, std::nullopt, dir / "missing"}).ok());

  auto process =
      runner.Start({"sh", {"-c", "printf 'crlf\\r\\n'; printf 'err\\n' >&2; printf 'tail\\r'"}});
  ASSERT_TRUE(process.ok());
  std::vector<std::string> lines;
  std::string line;
  while ((*process)->ReadLine(line)) lines.push_back(line);
  EXPECT_THAT(lines, ElementsAre("crlf", "err", "tail"));
  EXPECT_EQ(*(*process)->Wait(), 0);
}

TEST(PosixProcessTest, KillEndsAStartedProcess) {
  posix::PosixProcessRunner runner;
  auto process = runner.Start({"sh", {"-c", "echo ready; sleep 30"}});
  ASSERT_TRUE(process.ok());
  std::string line;
  ASSERT_TRUE((*process)->ReadLine(line));
  EXPECT_EQ(line, "ready");
  (*process)->Kill();
  EXPECT_FALSE((*process)->ReadLine(line));  // the sleep held the pipe; it died with the group
  EXPECT_EQ(*(*process)->Wait(), 128 + SIGKILL);
  (*process)->Kill();  // after Wait: nothing to signal, no harm
}

TEST(PosixProcessTest, DetachedProcessRunsInItsOwnSessionAndIsNotOurChild) {
  TempDir dir;
  posix::PosixProcessRunner runner;
  const std::string marker = dir / "pid";
  auto pid = runner.StartDetached({"sh", {"-c", "echo $$ > '" + marker + "'; exec sleep 30"}});
  ASSERT_TRUE(pid.ok()) << pid.message();
  ASSERT_TRUE(
      Eventually([&] { return testing::ReadFile(marker).find('\n') != std::string::npos; }));
  EXPECT_EQ(std::atoi(testing::ReadFile(marker).c_str()), *pid);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);  // someone else reaps it
  EXPECT_EQ(errno, ECHILD);
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !*runner.IsAlive(*pid); }));

  auto bad_dir = runner.StartDetached({"sleep", {"1"}, std::nullopt, dir / "missing"});
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_EQ(bad_dir.error().code, kNotFound);
}

TEST(PosixProcessTest, ListContainsThisProcessUnderItsExecutableName) {
  posix::PosixProcessRunner runner;
  auto list = runner.ListProcesses();
  ASSERT_TRUE(list.ok());
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const ProcessInfo& p) {
    return p.pid == ::getpid() && p.image_name == own;
  }));
  EXPECT_TRUE(*runner.IsAlive(::getpid()));
  EXPECT_EQ(runner.OutputEncoding(), TextEncoding::kUtf8);
}

// ---- the fake only ----

TEST(FakeProcessTest, RecordsCommandsAndAnswersFromItsTables) {
  fake::FakeProcessRunner runner;
  runner.SetOutput("taskkill.exe", {"/f", "/im", "OvBrimVPNService.exe"},
                   {0, "SUCCESS", "", false});
  runner.SetProgramOutput("netsh", {1, "", "denied", false});
  runner.SetHandler([](const Command& c) -> Result<ProcessOutput> {
    return ProcessOutput{0, "handled " + c.program, "", false};
  });
  runner.SetFailure("tapctl.exe", MakeError("cannot start", 5));

  EXPECT_EQ(runner.Run({"TASKKILL.EXE", {"/f", "/im", "OvBrimVPNService.exe"}})->out, "SUCCESS");
  EXPECT_EQ(runner.Run({"netsh", {"interface", "show"}})->exit_code, 1);
  EXPECT_EQ(runner.Run({"ipconfig", {"/all"}})->out, "handled ipconfig");
  EXPECT_EQ(runner.Run({"tapctl.exe", {"list"}}).error().code, 5);
  EXPECT_FALSE(runner.StartDetached({"tapctl.exe", {}}).ok());

  const Command with_tail = WithTail({"cmd.exe", {"/c"}}, "echo \"a\"");
  runner.SetOutput(with_tail, {0, "\"a\"", "", false});
  EXPECT_EQ(runner.Run(with_tail)->out, "\"a\"");
  EXPECT_EQ(runner.Run(WithTail({"cmd.exe", {"/c"}}, "echo b"))->out, "handled cmd.exe");
  EXPECT_EQ(runner.Run({"cmd.exe", {"/c", "echo \"a\""}})->out, "handled cmd.exe");

  const auto commands = runner.Commands();
  ASSERT_EQ(commands.size(), 8u);
  EXPECT_EQ(commands[5].raw_tail, "echo \"a\"");
  EXPECT_EQ(commands[7].raw_tail, std::nullopt);
  EXPECT_THAT(commands[1].args, ElementsAre("interface", "show"));
  EXPECT_EQ(runner.CommandsFor("Tapctl.exe").size(), 2u);

  runner.SetListFailure(MakeError("tasklist failed"));
  EXPECT_FALSE(runner.ListProcesses().ok());
  runner.SetOutputEncoding(TextEncoding::kGb18030);
  EXPECT_EQ(runner.OutputEncoding(), TextEncoding::kGb18030);
}

TEST(FakeProcessTest, StartedOutputArrivesAsTheTestPushesItAndKillEndsIt) {
  fake::FakeProcessRunner runner;
  auto output = std::make_shared<fake::FakeOutput>();
  runner.SetStartOutput("OvBrimVPNService.exe", output);
  auto process = runner.Start({"OvBrimVPNService.exe", {"--config", "BrimTun.ovpn"}});
  ASSERT_TRUE(process.ok());
  std::thread feeder([&] {
    output->Push("Initialization Sequence Completed");
    std::this_thread::sleep_for(20ms);
    (*process)->Kill();
  });
  std::string line;
  ASSERT_TRUE((*process)->ReadLine(line));
  EXPECT_EQ(line, "Initialization Sequence Completed");
  EXPECT_FALSE((*process)->ReadLine(line));
  EXPECT_EQ(*(*process)->Wait(), 1);
  EXPECT_TRUE(output->Killed());
  feeder.join();
}

}  // namespace
}  // namespace brim::platform
