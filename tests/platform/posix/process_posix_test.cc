// What only the Linux host's process runner does: the cmd mapping, pipes, time limits,
// signals, sessions of detached starts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/posix/posix_backends.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/eventually.h"

namespace brim::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TempDir;

using testsupport::Eventually;

// Works on its own copy, so a table row or a Run call can add a raw tail in one expression.
Command WithTail(Command command, std::string tail) {
  command.raw_tail = std::move(tail);
  return command;
}

TEST(PosixProcessTest, ResolvesProgramsAsTheHostNamesThem) {
  struct Case {
    Command command;
    std::vector<std::string> argv;  // argv[0] compared by file name
  };
  const std::vector<Case> cases = {
      {{"cmd.exe", {"/c", "echo", "a  b", "&&", "exit", "4"}}, {"sh", "-c", "echo a  b && exit 4"}},
      // A lone program with plain arguments is started without the shell.
      {{"CMD", {"/C", "tasklist"}}, {"tasklist"}},
      {{"cmd", {"/C", "sleep  1", "x=y,z:%a@b+c-d/e.f"}}, {"sleep", "1", "x=y,z:%a@b+c-d/e.f"}},
      {{"cmd", {"/c", "/bin/true"}}, {"true"}},
      {{"cmd", {"/c", "/bin/gunzip"}}, {"sh", "-c", "/bin/gunzip"}},  // a "#!" script
      // Anything the shell would read differently, or not find, stays the shell's.
      {{"C:\\Windows\\System32\\cmd.exe", {"/c", "x"}}, {"sh", "-c", "x"}},
      {{"cmd", {"/c", "exit", "4"}}, {"sh", "-c", "exit 4"}},
      {{"cmd", {"/c", "echo", "hi"}}, {"sh", "-c", "echo hi"}},
      {{"cmd", {"/c", "X=1", "env"}}, {"sh", "-c", "X=1 env"}},
      {{"cmd", {"/c", "ls", "*"}}, {"sh", "-c", "ls *"}},
      {{"cmd", {"/c", "ls", "$HOME"}}, {"sh", "-c", "ls $HOME"}},
      {{"cmd", {"/c", "ls", "~"}}, {"sh", "-c", "ls ~"}},
      {{"cmd", {"/c", "ls\tx"}}, {"sh", "-c", "ls\tx"}},
      {{"cmd", {"/c", "bin/true"}}, {"sh", "-c", "bin/true"}},
      {{"cmd", {"/c", "taskkill.exe"}}, {"sh", "-c", "taskkill.exe"}},
      {{"cmd", {"/c"}}, {"sh", "-c", ""}},
      {WithTail({"cmd", {"/c"}}, "tasklist"), {"tasklist"}},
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

// Started without the shell or through it, a lone program's run looks the same to the caller.
TEST(PosixProcessTest, LoneProgramsRunAsTheShellWouldRunThem) {
  posix::PosixProcessRunner runner;
  auto direct = runner.Run({"cmd", {"/c", "head -n 1 /proc/self/stat"}});
  ASSERT_TRUE(direct.ok()) << direct.message();
  EXPECT_EQ(direct->exit_code, 0);
  // "pid (head) S ppid ...": our own child, no shell between.
  std::istringstream stat(direct->out.substr(direct->out.find(')') + 1));
  std::string state;
  int parent = 0;
  stat >> state >> parent;
  EXPECT_EQ(parent, ::getpid());
  auto failing = runner.Run({"cmd", {"/c", "ls /brim-nonexistent"}});
  ASSERT_TRUE(failing.ok()) << failing.message();
  EXPECT_NE(failing->exit_code, 0);
  EXPECT_FALSE(failing->err.empty());
  // Scripts, with "#!" or without (which execve would refuse), are still the shell's to run.
  TempDir dir;
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"plain.bat", "echo from-script\n"}, {"shebang.bat", "#!/bin/sh\necho from-script\n"}}) {
    SCOPED_TRACE(name);
    testing::WriteFile(dir / name, text);
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
    auto script = runner.Run({"cmd", {"/C", dir / name}});
    ASSERT_TRUE(script.ok()) << script.message();
    EXPECT_EQ(script->out, "from-script\n");
    EXPECT_EQ(script->exit_code, 0);
  }
  // Not found: the shell's own complaint and status, as before.
  auto missing = runner.Run({"cmd", {"/c", "brim-no-such-tool-here"}});
  ASSERT_TRUE(missing.ok()) << missing.message();
  EXPECT_EQ(missing->exit_code, 127);
  EXPECT_THAT(missing->err, ::testing::HasSubstr("brim-no-such-tool-here"));
}

TEST(PosixProcessTest, ArgumentsArriveOneByOneUntouched) {
  posix::PosixProcessRunner runner;
  // printf repeats its format for each argument, so the brackets show where each one begins and
  // ends. The empty one gives [] and $HOME stays literal, as no shell sees it.
  auto result =
      runner.Run({"printf", {"[%s]", "a b", "\"quoted\" 'single'", "", "$HOME;|&*", "中文"}});
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->out, "[a b][\"quoted\" 'single'][][$HOME;|&*][中文]");

  auto script = runner.Run({"cmd.exe", {"/c", "echo", "hello", "&&", "exit", "4"}});
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->out, "hello\n");
  EXPECT_EQ(script->exit_code, 4);

  // Here a shell does read the text: it drops the quotes, so x"y"z prints xyz, and the last
  // command sets the exit code.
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
  // The 10 s limit turns a deadlock into a failure here instead of a test that hangs.
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->exit_code, 0);
  // Eight rounds of 65536 bytes make 524288 per stream. Comparing whole strings also shows that no
  // byte was lost or went to the other stream.
  EXPECT_EQ(result->out, std::string(size_t{8} * 65536, 'o'));
  EXPECT_EQ(result->err, std::string(size_t{8} * 65536, 'e'));
}

TEST(PosixProcessTest, TimeLimitKillsTheWholeTree) {
  posix::PosixProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  // The shell prints the pid of its background sleep and then blocks, so the limit strikes. Output
  // written before the limit must still be in the result, since the pid is taken from it.
  auto result = runner.Run({"sh", {"-c", "sleep 30 & echo $!; sleep 30"}, 300ms});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(result->timed_out);
  // Wide enough for a slow machine, yet far below the 30 s that either sleep would take.
  EXPECT_LT(elapsed, 5s);
  const int grandchild = std::atoi(result->out.c_str());
  ASSERT_GT(grandchild, 0) << result->out;
  EXPECT_TRUE(Eventually([&] { return !*runner.IsAlive(grandchild); }));
}

TEST(PosixProcessTest, RunEndsWhenTheChildExitsEvenIfItsChildKeepsThePipes) {
  posix::PosixProcessRunner runner;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep still holds the write ends of the pipes, so end of file would come only
  // after 30 s. Run has to go by the exit of the shell and still return the line already written.
  auto result = runner.Run({"sh", {"-c", "sleep 30 & echo $!"}});
  ASSERT_TRUE(result.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const int left_behind = std::atoi(result->out.c_str());
  // A zero from atoi must not reach kill, where pid 0 means the test's own process group.
  ASSERT_GT(left_behind, 0);
  ::kill(left_behind, SIGKILL);
}

TEST(PosixProcessTest, ChildrenDoNotInheritBlockedStopSignals) {
  posix::PosixProcessRunner runner;
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  // A blocked signal stays blocked through fork and exec. Unless the runner resets the mask in the
  // child, the shell's SIGTERM would stay pending and it would print "survived".
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
  auto result = runner.Run({"sh", {"-c", "kill -TERM $$; echo survived"}, 10s});
  auto process = runner.Start({"sh", {"-c", "kill -TERM $$; echo survived"}});
  // Restored before the first ASSERT, which leaves the test on failure and would keep SIGTERM
  // blocked for the tests after it.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(result.ok());
  // Death by a signal is reported the way a shell does it, 128 plus the number: 128 + 15 = 143.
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
  std::vector<std::string> out;
  std::vector<std::string> err;
  OutputLine line;
  while ((*process)->ReadLine(line)) {
    (line.stream == OutputStream::kOut ? out : err).push_back(line.text);
  }
  EXPECT_THAT(out, ElementsAre("crlf"));  // "tail\r" has no line feed
  EXPECT_THAT(err, ElementsAre("err"));
  EXPECT_EQ(*(*process)->Wait(), 0);
}

TEST(PosixProcessTest, KillEndsAStartedProcess) {
  posix::PosixProcessRunner runner;
  auto process = runner.Start({"sh", {"-c", "echo ready; sleep 30"}});
  ASSERT_TRUE(process.ok());
  OutputLine line;
  ASSERT_TRUE((*process)->ReadLine(line));
  EXPECT_EQ(line.text, "ready");
  (*process)->Kill();
  EXPECT_FALSE((*process)->ReadLine(line));  // the sleep held the pipe; it died with the group
  EXPECT_EQ(*(*process)->Wait(), 128 + SIGKILL);
  (*process)->Kill();  // after Wait: nothing to signal, no harm
}

// A dropped handle leaves the child running; no thread waits for it, and the runner's next call
// collects its status once it has ended.
TEST(PosixProcessTest, DroppedChildKeepsRunningAndIsReapedByTheNextCall) {
  TempDir dir;
  posix::PosixProcessRunner runner;
  const std::string go = dir / "go";
  // The child loops until the file appears, so the test decides when it ends.
  auto process = runner.Start({"sh", {"-c", "while [ ! -e '" + go + "' ]; do sleep 0.01; done"}});
  ASSERT_TRUE(process.ok()) << process.message();
  // Read before reset, which drops the handle.
  const int pid = (*process)->Pid();
  process->reset();
  EXPECT_TRUE(*runner.IsAlive(pid));  // still running without its handle
  EXPECT_EQ(runner.LetGoPending(), 1U);

  testing::WriteFile(go, "");
  // Ended and not reaped by anyone: a zombie until the runner is used again.
  const auto state = [&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may itself hold ")" or blanks, so the state is looked up from the
    // last ")": in "7 (sh) Z" it stands two characters further on. An unreadable file gives '?'
    // and the poll goes on.
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
  };
  // Watches /proc and not the runner, because a call to IsAlive would itself collect the zombie.
  ASSERT_TRUE(Eventually([&] { return state() == 'Z'; }));
  EXPECT_FALSE(*runner.IsAlive(pid));
  EXPECT_EQ(runner.LetGoPending(), 0U);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already collected
  EXPECT_EQ(errno, ECHILD);
}

// A descriptor of ours without close-on-exec (Asio opens its sockets so) never reaches a child,
// started or detached: a child would otherwise hold our ports and connections open.
TEST(PosixProcessTest, ChildrenInheritNoDescriptorOfOurs) {
  TempDir dir;
  const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // The shell itself looks (a pipeline or a saved redirection would add descriptors of its own
  // for as long as it sets them up).
  const std::string list =
      "i=0; while [ $i -lt 256 ]; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; i=$((i+1)); done";
  posix::PosixProcessRunner runner;
  auto run = runner.Run({"sh", {"-c", list}});
  ASSERT_TRUE(run.ok()) << run.message();
  EXPECT_EQ(run->out, "0 1 2 ");
  const std::string marker = dir / "fds";
  auto pid = runner.StartDetached({"sh",
                                   {"-c", "exec > '" + marker + ".tmp'; " + list + "; mv '" +
                                              marker + ".tmp' '" + marker + "'"}});
  ASSERT_TRUE(pid.ok()) << pid.message();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(testing::ReadFile(marker), "0 1 2 ");
  ::close(leaky);
}

TEST(PosixProcessTest, DetachedProcessRunsInItsOwnSessionAndIsNotOurChild) {
  TempDir dir;
  posix::PosixProcessRunner runner;
  const std::string marker = dir / "pid";
  // exec keeps the pid, so the number the shell writes is also that of the sleep, and the kill
  // below hits it directly.
  auto pid = runner.StartDetached({"sh", {"-c", "echo $$ > '" + marker + "'; exec sleep 30"}});
  ASSERT_TRUE(pid.ok()) << pid.message();
  // The file exists, still empty, before echo has written to it; waiting for the newline avoids
  // reading half a pid.
  ASSERT_TRUE(
      Eventually([&] { return testing::ReadFile(marker).find('\n') != std::string::npos; }));
  EXPECT_EQ(std::atoi(testing::ReadFile(marker).c_str()), *pid);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);  // someone else reaps it
  EXPECT_EQ(errno, ECHILD);
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !*runner.IsAlive(*pid); }));

  // The detached process is not our child, yet its failure to enter the folder must come back from
  // this call as an error, not as the pid of a process already gone.
  auto bad_dir = runner.StartDetached({"sleep", {"1"}, std::nullopt, dir / "missing"});
  ASSERT_FALSE(bad_dir.ok());
  EXPECT_EQ(bad_dir.error().code, kNotFound);
}

TEST(PosixProcessTest, ListContainsThisProcessUnderItsExecutableName) {
  posix::PosixProcessRunner runner;
  auto list = runner.ListProcesses();
  ASSERT_TRUE(list.ok());
  // Taken from the link, so the test holds whatever the binary is called.
  const std::string own = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const ProcessInfo& p) {
    return p.pid == ::getpid() && p.image_name == own;
  }));
  EXPECT_TRUE(*runner.IsAlive(::getpid()));
  EXPECT_EQ(runner.OutputEncoding(), TextEncoding::kUtf8);
}

}  // namespace
}  // namespace brim::platform
