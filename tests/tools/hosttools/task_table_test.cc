// The task tools' command lines and tables, and the real process list behind them.
#include "tools/hosttools/task_table.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/posix/posix_backends.h"
#include "tests/support/eventually.h"
#include "tools/hosttools/proc_tasks.h"

namespace brim::hosttools {
namespace {

platform::Command Cmd(std::string program, std::vector<std::string> args) {
  platform::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  return command;
}

TEST(ImageNameTest, NamesAProcessByItsFullFileName) {
  struct Case {
    const char* what;
    std::string comm, exe;
    std::vector<std::string> argv;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"binary longer than comm",
       "OvBrimVPNServic",
       "/opt/r/cli/OvBrimVPNService.exe",
       {"/opt/r/cli/OvBrimVPNService.exe", "-w", "c"},
       "OvBrimVPNService.exe"},
      {"short binary", "sleep", "/usr/bin/sleep", {"sleep", "5"}, "sleep"},
      {"binary replaced on disk",
       "OvBrimVPNServic",
       "/r/OvBrimVPNService.exe (deleted)",
       {},
       "OvBrimVPNService.exe"},
      {"script run by its interpreter",
       "OvBrimVPNServic",
       "/usr/bin/dash",
       {"/bin/sh", "/t/OvBrimVPNService.exe", "-w"},
       "OvBrimVPNService.exe"},
      {"started through a symlink",
       "python3",
       "/usr/bin/python3.11",
       {"/usr/bin/python3"},
       "python3.11"},
      {"kernel thread", "kworker/0:1", "", {}, "kworker/0:1"},
      {"renamed process", "worker", "/usr/bin/daemon", {"daemon"}, "worker"},
      {"exe unreadable, argv long",
       "QorPylonLongNam",
       "",
       {"./QorPylonLongName"},
       "QorPylonLongName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ImageName(c.comm, c.exe, c.argv), c.expected);
  }
}

TEST(TasklistTest, ParsesWindowsSwitches) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    size_t filters = 0;
    bool csv = false;
    bool no_header = false;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"/NH"}, true, 0, false, true},
      {{"-nh", "/fo", "CSV"}, true, 0, true, true},
      {{"/FI", "IMAGENAME eq OvBrimVPNService.exe"}, true, 1},
      {{"/fi", "imagename ne a b.exe", "/FI", "PID eq 12"}, true, 2},
      {{"/FI", "PID eq twelve"}, false},
      {{"/FI", "USERNAME eq x"}, false},
      {{"/FI", "IMAGENAME gt x"}, false},
      {{"/FI", "IMAGENAME eq"}, false},
      {{"/FI"}, false},
      {{"/FO", "LIST"}, false},
      {{"tasklist"}, false},
      {{"/X"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto request = ParseTasklistArgs(c.args);
    ASSERT_EQ(request.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(request.message().starts_with("ERROR: "));
      continue;
    }
    EXPECT_EQ(request->filters.size(), c.filters);
    EXPECT_EQ(request->format == TasklistRequest::Format::kCsv, c.csv);
    EXPECT_EQ(request->no_header, c.no_header);
  }
  auto spaced = ParseTasklistArgs({"/FI", "IMAGENAME eq Some Tool.exe"});
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->filters[0].value, "Some Tool.exe");
}

const std::vector<TaskEntry> kTasks = {
    {1, "systemd", 12345},
    {4242, "OvBrimVPNService.exe", 3752},
    {77, "ovbrimvpnservice.exe", 10},
    {88, "AVeryLongImageNameBeyondTwentyFive.exe", 0},
    {99, "QorPylon", 1234567},
};

std::vector<int> Pids(const std::vector<TaskEntry>& tasks) {
  std::vector<int> pids;
  for (const auto& t : tasks) pids.push_back(t.pid);
  return pids;
}

TEST(TasklistTest, FiltersByImageNameAndPid) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> pids;
  };
  const std::vector<Case> cases = {
      {{}, {1, 4242, 77, 88, 99}},
      {{"/FI", "IMAGENAME eq OVBRIMVPNSERVICE.EXE"}, {4242, 77}},
      {{"/FI", "IMAGENAME eq qor*"}, {99}},
      {{"/FI", "IMAGENAME ne QorPylon"}, {1, 4242, 77, 88}},
      {{"/FI", "PID eq 4242"}, {4242}},
      {{"/FI", "IMAGENAME eq OvBrimVPNService.exe", "/FI", "PID ne 4242"}, {77}},
      {{"/FI", "IMAGENAME eq OvBrimVPNService"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto request = ParseTasklistArgs(c.args);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(Pids(FilterTasks(kTasks, *request)), c.pids);
  }
}

TEST(TasklistTest, RendersTheWindowsTable) {
  const std::string table = RenderTasklist({kTasks[1], kTasks[3], kTasks[4]}, {});
  EXPECT_EQ(table,
            "\n"
            "Image Name                     PID Session Name        Session#    Mem Usage\n"
            "========================= ======== ================ =========== ============\n"
            "OvBrimVPNService.exe          4242 Console                    1      3,752 K\n"
            "AVeryLongImageNameBeyondT       88 Console                    1          0 K\n"
            "QorPylon                        99 Console                    1  1,234,567 K\n");
  TasklistRequest bare;
  bare.no_header = true;
  EXPECT_EQ(RenderTasklist({kTasks[0]}, bare),
            "\nsystemd                          1 Console                    1     12,345 K\n");
  // Callers look for a process by searching the output for its name.
  EXPECT_NE(RenderTasklist(kTasks, {}).find("OvBrimVPNService.exe"), std::string::npos);
  EXPECT_EQ(RenderTasklist({}, {}),
            "INFO: No tasks are running which match the specified criteria.\n");
}

TEST(TasklistTest, RendersCsvWithQuotesDoubled) {
  TasklistRequest csv;
  csv.format = TasklistRequest::Format::kCsv;
  EXPECT_EQ(RenderTasklist({{5, "we\"ird,name", 1500}}, csv),
            "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\n"
            "\"we\"\"ird,name\",\"5\",\"Console\",\"1\",\"1,500 K\"\n");
  csv.no_header = true;
  EXPECT_EQ(RenderTasklist({{5, "a", 0}}, csv), "\"a\",\"5\",\"Console\",\"1\",\"0 K\"\n");
}

TEST(TaskkillTest, ParsesWindowsSwitches) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool force = false;
    std::vector<std::string> images = {};
    std::vector<int> pids = {};
  };
  const std::vector<Case> cases = {
      {{"/f", "/im", "OvBrimVPNService.exe"}, true, true, {"OvBrimVPNService.exe"}},
      {{"/IM", "a.exe", "/T", "/IM", "b.exe"}, true, false, {"a.exe", "b.exe"}},
      {{"-F", "/PID", "12", "/pid", "13"}, true, true, {}, {12, 13}},
      {{"/f"}, false},
      {{"/im"}, false},
      {{"/im", ""}, false},
      {{"/pid", "-3"}, false},
      {{"/pid", "12x"}, false},
      {{"/f", "name.exe"}, false},
      {{"/x", "/im", "a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto request = ParseTaskkillArgs(c.args);
    ASSERT_EQ(request.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(request->force, c.force);
    EXPECT_EQ(request->images, c.images);
    EXPECT_EQ(request->pids, c.pids);
  }
}

TEST(WaitProcessTest, ParsesTheIdSwitch) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"-Id", "4242"}, 4242},
      {{"/id", "1"}, 1},
      {{"-Id", "0"}, 0},  // 0 and negatives would address process groups
      {{"-Id", "-3"}, 0},
      {{"-Id", "12x"}, 0},
      {{"-Id"}, 0},
      {{"4242"}, 0},
      {{"-Name", "4242"}, 0},
      {{"-Id", "1", "-Id", "2"}, 0},
  };
  for (const auto& [args, pid] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto parsed = ParseWaitProcessArgs(args);
    ASSERT_EQ(parsed.ok(), pid != 0);
    if (parsed.ok()) {
      EXPECT_EQ(*parsed, pid);
    }
  }
}

TEST(TaskkillTest, SelectsByExactNameOrPidButNeverItself) {
  struct Case {
    std::vector<std::string> args;
    int self;
    std::vector<int> pids;
  };
  const std::vector<Case> cases = {
      {{"/im", "OvBrimVPNService.exe"}, 5, {4242, 77}},
      {{"/im", "OvBrimVPNService.exe"}, 77, {4242}},
      {{"/im", "QorPylon", "/pid", "1"}, 5, {1, 99}},
      {{"/pid", "5"}, 5, {}},
      // No patterns: on this host "*" would reach every process of the machine.
      {{"/im", "*"}, 5, {}},
      {{"/im", "Qor*"}, 5, {}},
      {{"/im", "OvBrimVPNService"}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto request = ParseTaskkillArgs(c.args);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(Pids(SelectTargets(kTasks, *request, c.self)), c.pids);
  }
  EXPECT_EQ(TaskkillSuccessLine(kTasks[1], true),
            "SUCCESS: The process \"OvBrimVPNService.exe\" with PID 4242 has been terminated.");
}

// A real process whose file name is longer than the kernel's 15-byte comm.
class LongNamedProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brim-hosttools-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    exe_ = dir_ + "/" + kName;
    std::filesystem::copy_file("/bin/sleep", exe_);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::execl(exe_.c_str(), exe_.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until the exec has happened, the child still carries our name.
    (void)testsupport::Eventually([this] { return Listed(); });
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool Listed() const {
    for (const auto& task : ListTasks(OwnHostRoot())) {
      if (task.pid == pid_ && task.image_name == kName) return true;
    }
    return false;
  }

  // Longer than the kernel's 15-character comm, and unique to this test process: the tests of
  // this fixture run in parallel, and taskkill ends every process of a name.
  const std::string kName = "BrimLongImage" + std::to_string(::getpid()) + ".exe";
  std::string dir_, exe_;
  pid_t pid_ = -1;
};

TEST_F(LongNamedProcess, IsListedByItsFullNameAndEndsWhenKilled) {
  ASSERT_TRUE(Listed());
  EXPECT_FALSE(HasEnded(pid_));
  ::kill(pid_, SIGKILL);
  // A zombie counts as ended.
  EXPECT_TRUE(testsupport::Eventually([this] { return HasEnded(pid_); }));
}

// The system runs the tools by their Windows names through the process layer, which finds ours
// in "hosttools/" beside the executable.
TEST_F(LongNamedProcess, TheSystemsCommandsFindAndEndIt) {
  platform::posix::PosixProcessRunner runner;
  auto listed = runner.Run(Cmd("cmd", {"/C", "tasklist"}));
  ASSERT_TRUE(listed.ok()) << listed.message();
  EXPECT_NE(listed->out.find(std::string(kName) + " "), std::string::npos) << listed->out;
  // As on Windows, the listing begins with the system's own entries, which its readers look for.
  EXPECT_LT(listed->out.find("\nSystem Idle Process "), listed->out.find("\nSystem  "));
  EXPECT_LT(listed->out.find("\nSystem  "), listed->out.find(std::string(kName)));

  auto killed = runner.Run(Cmd("taskkill.exe", {"/f", "/im", std::string(kName)}));
  ASSERT_TRUE(killed.ok()) << killed.message();
  EXPECT_EQ(killed->exit_code, 0) << killed->out << killed->err;
  EXPECT_EQ(killed->out, "SUCCESS: The process \"" + std::string(kName) + "\" with PID " +
                             std::to_string(pid_) + " has been terminated.\n");
  EXPECT_TRUE(HasEnded(pid_));  // taskkill /f waits for the end

  auto again = runner.Run(Cmd("taskkill.exe", {"/f", "/im", std::string(kName)}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->exit_code, kTaskkillNotFoundExit);
  EXPECT_NE(again->err.find("not found"), std::string::npos);
}

TEST(HostRootOfTest, ReadsTheVariableFromAnEnvironmentBlock) {
  using namespace std::string_literals;
  const struct {
    std::string environ_text;
    std::string root;
  } cases[] = {
      {"PATH=/bin\0BRIM_HOST_ROOT=/tmp/a\0HOME=/\0"s, "/tmp/a"},
      {"BRIM_HOST_ROOT=/tmp/b"s, "/tmp/b"},
      {"PATH=/bin\0HOME=/\0"s, ""},
      {"XBRIM_HOST_ROOT=/tmp/c\0"s, ""},
      {""s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(HostRootOf(c.environ_text), c.root);
  }
}

// Another emulated machine's process of the same image name is neither listed nor ended.
TEST_F(LongNamedProcess, AnotherMachinesProcessIsLeftAlone) {
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Far down a large environment, as the listing must read it whole.
    std::string filler_a = "FILLER_A=" + std::string(100000, 'a');
    std::string filler_b = "FILLER_B=" + std::string(100000, 'b');
    char root[] = "BRIM_HOST_ROOT=/elsewhere/brim-other-machine";
    char* env[] = {filler_a.data(), filler_b.data(), root, nullptr};
    ::execle(exe_.c_str(), exe_.c_str(), "30", static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  auto other_listed = [&] {
    for (const auto& task : ListTasks("/elsewhere/brim-other-machine")) {
      if (task.pid == other && task.image_name == kName) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::Eventually(other_listed));
  for (const auto& task : ListTasks(OwnHostRoot())) EXPECT_NE(task.pid, other);

  platform::posix::PosixProcessRunner runner;
  auto killed = runner.Run(Cmd("taskkill.exe", {"/f", "/im", std::string(kName)}));
  ASSERT_TRUE(killed.ok()) << killed.message();
  EXPECT_TRUE(HasEnded(pid_));
  EXPECT_FALSE(HasEnded(other));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// A process table on disk laid out as /proc: pid 2 as the table's case has it, and pids 7 and 9
// of the machine "/m" (7 a child of pid 2).
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brim-fakeproc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = root_ + "/" + name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void AddProcess(int pid, const std::string& stat, const std::string& environ_text) const {
    const std::string dir = std::to_string(pid);
    Write(dir + "/stat", stat);
    Write(dir + "/environ", environ_text);
    Write(dir + "/comm", "proc" + dir + "\n");
    Write(dir + "/statm", "10 5 0\n");
  }
  std::vector<int> Listed() const {
    std::vector<int> pids;
    for (const auto& task : ListTasks("/m", root_)) pids.push_back(task.pid);
    std::sort(pids.begin(), pids.end());
    return pids;
  }
  std::string root_;
};

// The kernel's thread maker's children are known from one file and not looked at; anything that
// only resembles it has its children looked at one by one, as every other process.
TEST_F(FakeProc, LeavesOutOnlyTheChildrenOfTheKernelsThreadMaker) {
  using namespace std::string_literals;
  const std::string ours = "A=1\0BRIM_HOST_ROOT=/m\0"s;
  const struct {
    const char* what;
    std::string stat2, environ2, children;
    std::vector<int> listed;
  } cases[] = {
      {"kthreadd", "2 (kthreadd) S 0 0 0 0", "", "7 3\n", {9}},
      {"kthreadd, children without line end", "2 (kthreadd) S 0 0 0 0", "", "7", {9}},
      {"no children file", "2 (kthreadd) S 0 0 0 0", "", "", {7, 9}},
      {"an ordinary pid 2", "2 (bash) S 1 2 2 0", ours, "7\n", {2, 7, 9}},
      {"named kthreadd with a parent", "2 (kthreadd) S 1 0 0 0", "", "7\n", {7, 9}},
      {"named kthreadd with an environment", "2 (kthreadd) S 0 0 0 0", "A=1\0"s, "7\n", {7, 9}},
      {"a name that only begins so", "2 (kthreadd) S 0 (x) S 0 0", "", "7\n", {7, 9}},
      {"children that are no list", "2 (kthreadd) S 0 0 0 0", "", "x 7\n", {7, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_);
    AddProcess(2, c.stat2, c.environ2);
    AddProcess(7, "7 (proc7) S 2 0 0 0", ours);
    AddProcess(9, "9 (proc9) S 1 0 0 0", ours);
    if (!c.children.empty()) Write("2/task/2/children", c.children);
    EXPECT_EQ(Listed(), c.listed);
  }
}

}  // namespace
}  // namespace brim::hosttools
