// The process runner contract, checked against the fake and this build's real runner (the
// programs it runs come from host_envs.h: shell tools here, a mode of the test itself on Windows).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "host_envs.h"
#include "platform/fake/fake_process.h"
#include "tests/support/eventually.h"

namespace brim::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

using testsupport::Eventually;

using Writes = std::vector<std::pair<OutputStream, std::string>>;

// The fake answers what the real programs do.
struct FakeEnv {
  fake::FakeProcessRunner runner;
  // The answers are keyed by the commands of HostProcessEnv, so a test body can issue the same
  // command to either backend. Exit codes 3 and 5 and the texts here are the ones the tests expect
  // from the real programs as well.
  FakeEnv() {
    const Command failing = HostProcessEnv::Failing();
    runner.SetOutput(failing.program, failing.args, ProcessOutput{3, "to out", "to err", false});
    // One chunk holds several lines, an empty one and an unfinished tail, so splitting into lines
    // is left to the reading side. The 5 is the exit code that Wait reports afterwards.
    runner.SetStartOutput(HostProcessEnv::Lines().program,
                          std::make_shared<fake::FakeOutput>(
                              std::vector<fake::FakeOutput::Chunk>{
                                  {OutputStream::kOut, "first\nsecond line\n\nlast"}},
                              5));
    runner.AddProgram(HostProcessEnv::Sleeper().program);
  }
  void Stop(int pid) { runner.RemoveProcess(pid); }
  // Each write is one read of the started process's output.
  Command Writes(const ::brim::platform::Writes& writes) {
    std::vector<fake::FakeOutput::Chunk> chunks;
    for (const auto& [stream, bytes] : writes) chunks.push_back({stream, bytes});
    // Each call replaces the output set for "writer", so the returned command should be started
    // before the next call. The 0 is its exit code.
    runner.SetStartOutput("writer", std::make_shared<fake::FakeOutput>(std::move(chunks), 0));
    return {"writer", {}};
  }
};

template <typename Env>
class ProcessContract : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so programs and outputs set on the runner by
  // one test do not reach another.
  Env env_;
  ProcessRunner& runner() { return env_.runner; }
};

using Backends = ::testing::Types<FakeEnv, HostProcessEnv>;
TYPED_TEST_SUITE(ProcessContract, Backends);

TYPED_TEST(ProcessContract, RunReturnsExitCodeAndBothOutputs) {
  auto result = this->runner().Run(HostProcessEnv::Failing());
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->out, "to out");
  EXPECT_EQ(result->err, "to err");
  EXPECT_FALSE(result->timed_out);
}

TYPED_TEST(ProcessContract, MissingProgramIsNotFound) {
  // The same missing program goes through each way of starting one. Their results have different
  // types, so the error is copied out and checked once below.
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
  auto process = this->runner().Start(HostProcessEnv::Lines());
  ASSERT_TRUE(process.ok()) << process.message();
  std::vector<std::string> lines;
  OutputLine line;
  while ((*process)->ReadLine(line)) lines.push_back(line.text);
  // "last" has no line feed: the process ended in the middle of it.
  EXPECT_THAT(lines, ElementsAre("first", "second line", ""));
  // Asking again after the end must give false again, neither blocking nor handing out the
  // unfinished "last".
  EXPECT_FALSE((*process)->ReadLine(line));
  auto code = (*process)->Wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 5);
  EXPECT_GT((*process)->Pid(), 0);
}

TYPED_TEST(ProcessContract, DetachedProcessIsListedAndAliveUntilStopped) {
  auto pid = this->runner().StartDetached(HostProcessEnv::Sleeper());
  ASSERT_TRUE(pid.ok()) << pid.message();
  EXPECT_TRUE(*this->runner().IsAlive(*pid));
  auto list = this->runner().ListProcesses();
  ASSERT_TRUE(list.ok());
  // Both pid and image name must match: another sleeper with the same image may be running, and
  // its entry would prove nothing about this one.
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const ProcessInfo& p) {
    return p.pid == *pid && p.image_name == HostProcessEnv::SleeperImage();
  }));
  this->env_.Stop(*pid);
  // A stopped process may stay visible for a moment, so the check is repeated until it is gone
  // instead of being made once.
  EXPECT_TRUE(Eventually([&] { return !*this->runner().IsAlive(*pid); }));
}

// A line as read: its text (abbreviated in messages) and what was dropped past the cap.
struct ReadLineSeen {
  // Pairs the text with the dropped count so that one comparison covers both. A case that gives
  // just a text expects zero bytes dropped.
  std::string text;
  std::size_t dropped = 0;
  bool operator==(const ReadLineSeen&) const = default;
};
// GoogleTest finds this function by its name and argument type. Without it a failed comparison
// would not show the lines in this short form, and some are as long as the cap.
void PrintTo(const ReadLineSeen& line, std::ostream* out) {
  *out << '"' << (line.text.size() > 40 ? line.text.substr(0, 40) + "..." : line.text) << "\" ("
       << line.text.size() << " bytes, " << line.dropped << " dropped)";
}

TYPED_TEST(ProcessContract, StartedOutputIsCompleteCappedLinesOfEachStream) {
  const std::string cap_x(kMaxOutputLine, 'x');
  const std::string cap_y(kMaxOutputLine, 'y');
  Writes many_reads;
  std::string long_line;
  // Builds 50 writes of 400 bytes, 20000 in all, with the line feed as a write of its own. The
  // letter changes from piece to piece, so a lost piece or swapped neighbours would alter the
  // text. The case expects no drop, so the cap must be at least 20000.
  for (int i = 0; i < 50; ++i) {
    many_reads.emplace_back(OutputStream::kOut, std::string(400, static_cast<char>('a' + i % 26)));
    long_line += many_reads.back().second;
  }
  many_reads.emplace_back(OutputStream::kOut, "\n");
  struct Case {
    const char* name;
    Writes writes;
    // Expected lines are kept per stream because order is promised only within a stream; how the
    // two interleave is not checked.
    std::vector<ReadLineSeen> out;
    std::vector<ReadLineSeen> err;
  };
  // In the over-long case the line is the cap plus 1000 bytes: the text keeps the first part and
  // dropped is 1000. In the carriage return case the '\r' is the first byte past the cap, yet
  // dropped must stay 0, so it cannot be counted before the next byte is known.
  const Case cases[] = {
      {"a line on standard error only",
       {{OutputStream::kErr, "EVENT: CONNECTED\n"}},
       {},
       {{"EVENT: CONNECTED"}}},
      {"the last piece without a line feed is no line",
       {{OutputStream::kOut, "first\nno end"}},
       {{"first"}},
       {}},
      {"a line over the cap keeps its head and the next line is whole",
       {{OutputStream::kOut, cap_x + std::string(1000, 'x') + "\nnext\n"}},
       {{cap_x, 1000}, {"next"}},
       {}},
      {"a line split over many reads", many_reads, {{long_line}}, {}},
      {"a carriage return before the line feed is no content, also just past the cap",
       {{OutputStream::kOut, "crlf\r\n" + cap_y + "\r\n"}},
       {{"crlf"}, {cap_y}},
       {}},
      {"both streams, each in its own order",
       {{OutputStream::kOut, "o1\n"},
        {OutputStream::kErr, "e1\n"},
        {OutputStream::kOut, "o2\n"},
        {OutputStream::kErr, "e2"}},
       {{"o1"}, {"o2"}},
       {{"e1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = this->runner().Start(this->env_.Writes(c.writes));
    ASSERT_TRUE(process.ok()) << process.message();
    std::vector<ReadLineSeen> out;
    std::vector<ReadLineSeen> err;
    OutputLine line;
    // Reads until both streams have ended, since a line of either may come next; the stream field
    // decides which list it joins.
    while ((*process)->ReadLine(line)) {
      (line.stream == OutputStream::kOut ? out : err).push_back({line.text, line.dropped});
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_FALSE((*process)->ReadLine(line));
    auto code = (*process)->Wait();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 0);
  }
}

// A reader waiting for output that never comes is let go by a Kill from another thread.
TYPED_TEST(ProcessContract, KillEndsAReadUnderWay) {
  if constexpr (std::is_same_v<TypeParam, FakeEnv>) {
    // Here, not for every test: on Windows every child is the same program.
    this->env_.runner.SetStartOutput(HostProcessEnv::Sleeper().program,
                                     std::make_shared<fake::FakeOutput>());
  }
  auto process = this->runner().Start(HostProcessEnv::Sleeper());
  ASSERT_TRUE(process.ok()) << process.message();
  // The kill may land before ReadLine starts to wait or while it is waiting. In both orders the
  // read has to return false, so the kill must leave a lasting mark and not just wake a current
  // waiter.
  std::thread killer([&] { (*process)->Kill(); });
  OutputLine line;
  EXPECT_FALSE((*process)->ReadLine(line));
  killer.join();
  // Just the presence of an exit status is checked, as its value after a kill may differ between
  // backends.
  EXPECT_TRUE((*process)->Wait().ok());
}

// Takes the command by value, so the caller's copy stays without a tail and can still be used as a
// different command.
Command WithTail(Command command, std::string tail) {
  command.raw_tail = std::move(tail);
  return command;
}

TYPED_TEST(ProcessContract, RawTailArrivesAsOneLastArgumentUntouched) {
  const Command command = WithTail(HostProcessEnv::PrintArgs({"a"}), "b \"c\" \\d\\");
  if constexpr (std::is_same_v<TypeParam, FakeEnv>) {
    // The fake runs nothing, so it is given the answer for this exact command, tail included.
    this->env_.runner.SetOutput(command, {0, "[a][b \"c\" \\d\\]", "", false});
  }
  auto result = this->runner().Run(command);
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->out, "[a][b \"c\" \\d\\]");
  // Without the tail it is another command.
  auto without = this->runner().Run(HostProcessEnv::PrintArgs({"a"}));
  // The fake has no answer set for the command without the tail and may fail; a real program
  // prints "[a]". Neither may return the output that belongs to the command with the tail.
  EXPECT_TRUE(!without.ok() || without->out == "[a]");
}

TYPED_TEST(ProcessContract, RunEndsWhenItsStopIsRequested) {
  {
    std::stop_source already;
    already.request_stop();
    Command command = HostProcessEnv::Failing();
    // The token is already signalled when Run gets it, so the program must not start at all. Had
    // it run, the result would hold exit code 3 and "to out".
    command.stop = already.get_token();
    auto result = this->runner().Run(command);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_TRUE(result->stopped);  // nothing ran: no output, no exit status
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(result->exit_code, -1);
  }
  if constexpr (!std::is_same_v<TypeParam, FakeEnv>) {
    // Requested while the sleeper runs (or just before it starts): the run ends at once rather
    // than when the sleeper would, and says why.
    std::stop_source source;
    Command command = HostProcessEnv::Sleeper();
    command.stop = source.get_token();
    // Run blocks this thread, so the request has to come from another. Being a jthread, it joins
    // by itself at the end of the block, also when an assertion returns early.
    std::jthread stopper([&] {
      (void)Eventually([&] {
        auto list = this->runner().ListProcesses();
        return list.ok() && std::any_of(list->begin(), list->end(), [](const ProcessInfo& p) {
                 return p.image_name == HostProcessEnv::SleeperImage();
               });
      });
      // Sent whether or not the sleeper was seen: the result of the polling is ignored so that a
      // missed sighting cannot leave Run waiting for the sleeper's own end.
      source.request_stop();
    });
    auto result = this->runner().Run(command);
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_TRUE(result->stopped);
    EXPECT_FALSE(result->timed_out);
  }
}

TYPED_TEST(ProcessContract, NoProcessIdIsNeverAlive) {
  // In POSIX kill, 0 and negative numbers address process groups. A probe that passed them on
  // could report a live group, most easily for the negated pid of this very process, so they must
  // be refused first.
  for (int pid : {0, -1, -HostProcessEnv::OwnPid()}) {
    EXPECT_FALSE(*this->runner().IsAlive(pid)) << pid;
  }
}

// ---- the fake only ----

TEST(FakeProcessTest, RecordsCommandsAndAnswersFromItsTables) {
  fake::FakeProcessRunner runner;
  // Sets up answers from narrow to wide: one for an exact program and argument list, one for a
  // program with any arguments, and a handler for what no table answers. A failure is set per
  // program.
  runner.SetOutput("taskkill.exe", {"/f", "/im", "OvBrimVPNService.exe"},
                   {0, "SUCCESS", "", false});
  runner.SetProgramOutput("netsh", {1, "", "denied", false});
  runner.SetHandler([](const Command& c) -> Result<ProcessOutput> {
    return ProcessOutput{0, "handled " + c.program, "", false};
  });
  runner.SetFailure("tapctl.exe", MakeError("cannot start", 5));

  // The program name matches regardless of case, as the upper-case spelling finds the entry stored
  // in lower case.
  EXPECT_EQ(runner.Run({"TASKKILL.EXE", {"/f", "/im", "OvBrimVPNService.exe"}})->out, "SUCCESS");
  EXPECT_EQ(runner.Run({"netsh", {"interface", "show"}})->exit_code, 1);
  EXPECT_EQ(runner.Run({"ipconfig", {"/all"}})->out, "handled ipconfig");
  EXPECT_EQ(runner.Run({"tapctl.exe", {"list"}}).error().code, 5);
  // The failure set for a program applies to detached starts as well as to Run.
  EXPECT_FALSE(runner.StartDetached({"tapctl.exe", {}}).ok());

  const Command with_tail = WithTail({"cmd.exe", {"/c"}}, "echo \"a\"");
  runner.SetOutput(with_tail, {0, "\"a\"", "", false});
  EXPECT_EQ(runner.Run(with_tail)->out, "\"a\"");
  EXPECT_EQ(runner.Run(WithTail({"cmd.exe", {"/c"}}, "echo b"))->out, "handled cmd.exe");
  // The same text as an ordinary argument is not a raw tail, so the stored answer does not match
  // and the handler replies.
  EXPECT_EQ(runner.Run({"cmd.exe", {"/c", "echo \"a\""}})->out, "handled cmd.exe");

  const auto commands = runner.Commands();
  // Seven Run calls and one StartDetached make eight: failed commands are recorded too, in call
  // order. That puts the first tail at index 5 and the command with no tail at index 7.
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
  // Made without chunks or an exit code, the output stays open: a reader waits until something is
  // pushed or the process is killed.
  auto output = std::make_shared<fake::FakeOutput>();
  runner.SetStartOutput("OvBrimVPNService.exe", output);
  auto process = runner.Start({"OvBrimVPNService.exe", {"--config", "BrimTun.ovpn"}});
  ASSERT_TRUE(process.ok());
  // The kill comes once the line is read, while the reader may be waiting for the next one.
  std::promise<void> read;
  std::thread feeder([&] {
    output->Push("Initialization Sequence Completed");
    read.get_future().wait();
    (*process)->Kill();
  });
  OutputLine line;
  // The result is held and not asserted at once, because the feeder waits on the promise; it has
  // to be released before a failed check can leave the test.
  const bool got = (*process)->ReadLine(line);
  read.set_value();
  ASSERT_TRUE(got);
  EXPECT_EQ(line.text, "Initialization Sequence Completed");
  EXPECT_FALSE((*process)->ReadLine(line));
  // A killed fake process reports exit code 1, and Wait still succeeds.
  EXPECT_EQ(*(*process)->Wait(), 1);
  EXPECT_TRUE(output->Killed());
  feeder.join();
}

}  // namespace
}  // namespace brim::platform
