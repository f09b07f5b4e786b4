#include "daemon/service/client/platform_init.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_host.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"

namespace brim::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) { return testsupport::ReadFileText(path); }

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the sticky bit,
// which lets 01777 be told from 0777. A missing path yields 0.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Both batch files share this line. The filter selects keys by name prefix, so other policy rules
// under the same parent stay, and a missing parent key raises no error.
constexpr char kRemoveRules[] =
    R"(powershell -Command "Get-ChildItem -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig' -ErrorAction SilentlyContinue | Where-Object { $_.PSChildName -like 'brim_nrpt*' } | Remove-Item -Recurse -Force")";

// The root is single-quoted for the shell: the apostrophe in "brim's host" closes the quote, adds
// an escaped apostrophe and reopens it. key_folder descends one name at a time, trying the exact
// spelling first and then comparing lower-cased entries. It returns 1 when a level has no match,
// and the removal is then skipped. Links are passed over at each level, so the rm -rf below stays
// inside the tree.
constexpr char kPosixRuleRemoval[] = R"sh(root='/var/lib/brim'\''s host'
lower() { printf '%s' "$1" | tr 'ABCDEFGHIJKLMNOPQRSTUVWXYZ' 'abcdefghijklmnopqrstuvwxyz'; }
# The folder of the key path given after $1, each name matched without regard to case.
key_folder() {
  dir=$1
  shift
  for name in "$@"; do
    if [ -d "$dir/$name" ] && [ ! -L "$dir/$name" ]; then
      dir=$dir/$name
      continue
    fi
    want=$(lower "$name")
    next=
    for entry in "$dir"/*; do
      [ -d "$entry" ] && [ ! -L "$entry" ] || continue
      if [ "$(lower "${entry##*/}")" = "$want" ]; then
        next=$entry
        break
      fi
    done
    [ -n "$next" ] || return 1
    dir=$next
  done
  printf '%s\n' "$dir"
}
if policy=$(key_folder "$root/registry/HKLM" SYSTEM CurrentControlSet Services Dnscache Parameters DnsPolicyConfig); then
  for key in "$policy"/*; do
    [ -d "$key" ] && [ ! -L "$key" ] || continue
    case ${key##*/} in
      [Bb][Rr][Ii][Mm]_[Nn][Rr][Pp][Tt]*) rm -rf -- "$key" ;;
    esac
  done
fi
)sh";

TEST(ScriptTextTest, WindowsScriptsAreTheFixedBatchFilesWithThePlaceholdersReplaced) {
  const std::string daemon = WindowsDaemonScript(4242, "OvBrimVPNService.exe");
  EXPECT_EQ(daemon, std::string("@echo off\n"
                                "set processId=4242\n"
                                "powershell -Command \"Wait-Process -Id %processId%\"\n") +
                        kRemoveRules +
                        "\n"
                        "powershell -Command \"Stop-Process -Name 'OvBrimVPNService' -Force\"\n");
  // The names of the template's placeholders must not survive in the finished script.
  EXPECT_EQ(daemon.find("coreservicePid"), std::string::npos);
  EXPECT_EQ(daemon.find("vpnName"), std::string::npos);
  EXPECT_EQ(daemon.find('\r'), std::string::npos);
  // An image name given without its extension reads the same.
  EXPECT_EQ(WindowsDaemonScript(4242, "OvBrimVPNService"), daemon);
  // The clean-up script removes the rules at once: it has neither the wait nor the step that stops
  // the tunnel process.
  EXPECT_EQ(WindowsCleanNrptScript(), std::string("@echo off\n") + kRemoveRules + "\n");
}

TEST(ScriptTextTest, PosixScriptsCarryTheSameDutiesForTheHostRoot) {
  EXPECT_EQ(PosixCleanNrptScript("/var/lib/brim's host"),
            std::string("#!/bin/sh\n") + kPosixRuleRemoval);
  const std::string expected = std::string(R"sh(#!/bin/sh
# Waits for the core service to end, then removes its name-resolution rules, ends the
# tunnel executable and deletes the tunnel's device.
pid=4242
# The host's Wait-Process counts a zombie as ended (it still answers kill -0 while a
# parent that does not reap it lives); without that tool only a process gone ends the wait.
waitprocess -Id "$pid" 2>/dev/null ||
  while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
)sh") + kPosixRuleRemoval + R"sh(taskkill /f /im 'OvBrimVPNService.exe' >/dev/null 2>&1
for map in "$root"/adapters/*; do
  [ -f "$map" ] && [ ! -L "$map" ] || continue
  [ "$(cat "$map")" = 'Tarnwick ZTNA Client Adapter' ] || continue
  device=${map##*/}
  case $device in ''|-*|*[!a-z0-9_-]*) continue ;; esac
  ip link delete dev "$device" >/dev/null 2>&1 ||
    ip tuntap del dev "$device" mode tun >/dev/null 2>&1
  rm -f -- "$map"
done
)sh";
  EXPECT_EQ(PosixDaemonScript(4242, "OvBrimVPNService.exe", "/var/lib/brim's host"), expected);
}

// A program started with `env` (no descriptor of ours survives: every one is close-on-exec).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> vars;
  vars.reserve(env.size() + 1);
  for (const auto& var : env) vars.push_back(const_cast<char*>(var.c_str()));
  vars.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), vars.data()) == 0 ? pid : -1;
}

// The scheduler's state letter of `pid` ('Z' for a zombie), 0 when there is no such process.
char StateOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '\0';
}

// Whether `parent` has a child process.
bool HasChild(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = ReadFile((entry.path() / "stat").string());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return true;
  }
  return false;
}

struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Children of this test, ended and reaped however the test goes.
struct Children {
  std::vector<pid_t> pids;
  // True once `pid` has ended and is reaped, with its wait status in `status`.
  bool Reaped(pid_t pid, int& status) {
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    std::erase(pids, pid);
    return true;
  }
  ~Children() {
    for (const pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The POSIX watchdog run for real against a host root: it waits for its process (reaped by its
// parent as soon as it ends, as a service manager does), then removes our rule keys in any case
// and nothing else, and forgets the adapter's device.
TEST(ScriptTextTest, PosixWatchdogWaitsThenRemovesOnlyOurRulesAndTheDeviceRecord) {
  const std::string root = testsupport::MakeTempDir("watchdog");
  // Parent keys in another case than the script names them.
  const fs::path policy = fs::path(root) /
                          "registry/HKLM/system/CurrentControlSet/Services/Dnscache/Parameters/"
                          "dnspolicyconfig";
  fs::create_directories(policy / "brim_nrptintranet.example/sub");
  fs::create_directories(policy / "BRIM_NRPT.corp.example");
  fs::create_directories(policy / "{foreign-rule}");
  std::ofstream(policy / "{foreign-rule}/@Name") << "REG_MULTI_SZ\nforeign";
  // A link named like our rule is no key: neither it nor its target is touched.
  fs::create_directories(fs::path(root) / "elsewhere/keep");
  fs::create_symlink(fs::path(root) / "elsewhere", policy / "brim_nrptlink");
  fs::create_directories(fs::path(root) / "adapters");
  std::ofstream(fs::path(root) / "adapters/brimtst9") << "Tarnwick ZTNA Client Adapter\n";
  std::ofstream(fs::path(root) / "adapters/brimtst8") << "Another Adapter\n";

  // The watched process lives until its pipe closes, and is reaped the moment it ends.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    char byte = 0;
    (void)!::read(gate[0], &byte, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  std::thread reaper([child] {
    int status = 0;
    ::waitpid(child, &status, 0);
  });
  const std::string script = root + "/watchdog.sh";
  std::ofstream(script) << PosixDaemonScript(child, "OvBrimVPNService.exe", root);
  Children children;
  const pid_t watchdog = Spawn({"/bin/sh", script}, {"PATH=/usr/bin:/bin"});
  EXPECT_GT(watchdog, 0);  // no return before the reaper is joined
  if (watchdog > 0) children.pids.push_back(watchdog);
  // The script must still be waiting while the child lives: once it waits (on a program of its
  // own), it has neither ended nor removed anything.
  const bool waiting = testsupport::Eventually([&] { return HasChild(watchdog); });
  int status = -1;
  EXPECT_FALSE(children.Reaped(watchdog, status)) << "the watchdog did not wait";
  EXPECT_TRUE(fs::exists(policy / "BRIM_NRPT.corp.example"));
  ::close(gate[1]);
  reaper.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(testsupport::Eventually([&] { return children.Reaped(watchdog, status); }, 10s))
      << "the watchdog still waits for an ended process";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(policy / "brim_nrptintranet.example"));
  EXPECT_FALSE(fs::exists(policy / "BRIM_NRPT.corp.example"));
  EXPECT_TRUE(fs::is_symlink(policy / "brim_nrptlink"));
  EXPECT_TRUE(fs::exists(fs::path(root) / "elsewhere/keep"));
  EXPECT_TRUE(fs::exists(policy / "{foreign-rule}/@Name"));
  EXPECT_FALSE(fs::exists(fs::path(root) / "adapters/brimtst9"));
  EXPECT_TRUE(fs::exists(fs::path(root) / "adapters/brimtst8"));
  fs::remove_all(root);
}

// The watched process ends, but its parent (this test) does not reap it: the zombie it leaves
// still answers kill -0, yet it is no live process, so the watchdog goes on to remove our rules
// and end the tunnel executable (through the host's taskkill, which ends it by image name).
TEST(ScriptTextTest, PosixWatchdogCleansUpBehindAProcessLeftAZombie) {
  const std::string root = testsupport::MakeTempDir("watchdog-zombie");
  const RemovedAtEnd remove_root{root};
  const fs::path policy = fs::path(root) /
                          "registry/HKLM/SYSTEM/CurrentControlSet/Services/Dnscache/Parameters/"
                          "DnsPolicyConfig";
  fs::create_directories(policy / "brim_nrptapp.example");
  fs::create_directories(policy / "{foreign-rule}");
  const fs::path tools = fs::read_symlink("/proc/self/exe").parent_path() / "hosttools";
  ASSERT_TRUE(fs::exists(tools / "taskkill") && fs::exists(tools / "waitprocess")) << tools;
  const std::vector<std::string> env = {"PATH=" + tools.string() + ":/usr/bin:/bin",
                                        "BRIM_HOST_ROOT=" + root};
  Children children;

  // The tunnel stand-in: a program of this emulated machine under the tunnel's image name.
  const std::string stand_in = root + "/OvBrimVPNService.exe";
  fs::copy_file(fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep", stand_in);
  const pid_t tunnel = Spawn({stand_in, "120"}, env);
  ASSERT_GT(tunnel, 0);
  children.pids.push_back(tunnel);

  // The watched process lives until its pipe closes.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t watched = ::fork();
  ASSERT_GE(watched, 0);
  if (watched == 0) {
    ::close(gate[1]);
    char byte = 0;
    (void)!::read(gate[0], &byte, 1);
    ::_exit(0);
  }
  ::close(gate[0]);
  children.pids.push_back(watched);

  const std::string script = root + "/watchdog.sh";
  std::ofstream(script) << PosixDaemonScript(watched, "OvBrimVPNService.exe", root);
  const pid_t watchdog = Spawn({"/bin/sh", script}, env);
  ASSERT_GT(watchdog, 0);
  children.pids.push_back(watchdog);

  // Once the watchdog waits (on a program of its own), nothing is cleaned yet.
  ASSERT_TRUE(testsupport::Eventually([&] { return HasChild(watchdog); }));
  EXPECT_TRUE(fs::exists(policy / "brim_nrptapp.example"));
  const char tunnel_state = StateOf(tunnel);
  EXPECT_TRUE(tunnel_state != '\0' && tunnel_state != 'Z') << tunnel_state;

  ::close(gate[1]);
  ASSERT_TRUE(testsupport::Eventually([&] { return StateOf(watched) == 'Z'; }));
  int status = -1;
  ASSERT_TRUE(testsupport::Eventually([&] { return children.Reaped(watchdog, status); }, 10s))
      << "the watchdog still waits for a zombie";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(policy / "brim_nrptapp.example"));
  EXPECT_TRUE(fs::exists(policy / "{foreign-rule}"));
  ASSERT_TRUE(testsupport::Eventually([&] { return children.Reaped(tunnel, status); }));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(StateOf(watched), 'Z');  // still nobody reaped it
}

// Gives each test a temporary root with the fake system's temp folder inside it, and process id
// 4242. The fake host is declared before the scope that installs it, so it is destroyed after that
// scope has ended.
class PlatformInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("platform-init");
    temp_ = root_ + "/tmp";
    fs::create_directories(temp_);
    // Sets the mode explicitly, so the umask of the test run has no influence on the folder
    // checks.
    fs::permissions(temp_, fs::perms(0755));
    fakes_.system.SetTempDir(temp_);
    fakes_.system.SetPathSeparator("/");
    fakes_.system.SetProcessId(4242);
    fakes_.process.AddProgram(temp_ + "/BrimServiceDaemon.bat");
  }
  void TearDown() override { fs::remove_all(root_); }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  testsupport::LogCapture log_;
  std::string root_;
  std::string temp_;
};

TEST_F(PlatformInitTest, WritesBothScriptsOwnerOnlyAndStartsTheWatchdogDetached) {
  // Old files are replaced whole.
  std::ofstream(temp_ + "/BrimCleanNRPT.bat") << std::string(10000, 'x');
  PlatformInit();
  const std::string daemon_path = temp_ + "/BrimServiceDaemon.bat";
  const std::string clean_path = temp_ + "/BrimCleanNRPT.bat";
  EXPECT_EQ(ReadFile(daemon_path), PosixDaemonScript(4242, "OvBrimVPNService.exe", root_));
  EXPECT_EQ(ReadFile(clean_path), PosixCleanNrptScript(root_));
  EXPECT_EQ(Mode(daemon_path), 0700u);
  EXPECT_EQ(Mode(clean_path), 0700u);

  // Both scripts are written, but only the watchdog is started.
  auto started = fakes_.process.Commands();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, daemon_path);
  EXPECT_TRUE(started[0].args.empty());

  EXPECT_TRUE(
      log_.Contains("[INFO] platform_windows:StartDaemonProcess() >> run StartDaemonProcess "
                    "coreservicePid:4242\n"));
  // The logged script spans many lines, so the match stops after its first one.
  EXPECT_TRUE(log_.Contains(
      "[INFO] platform_windows:StartDaemonProcess() >> StartDaemonProcess daemonProcessScript "
      "content:#!/bin/sh\n"));
  EXPECT_TRUE(log_.Contains(
      "[INFO] platform_windows:StartDaemonProcess() >> StartDaemonProcess path:" + daemon_path +
      "\n"));
  EXPECT_TRUE(log_.Contains("CreateProcess success\n"));
  EXPECT_TRUE(log_.Contains(
      "[INFO] platform_windows:WriteCleanNrptBat() >> BrimCleanNRPT path:" + clean_path + "\n"));
}

TEST_F(PlatformInitTest, APlantedLinkIsReplacedAndItsTargetLeftAlone) {
  const std::string target = root_ + "/victim.txt";
  std::ofstream(target) << "precious";
  // Comparing the mode as well catches a chmod that went through the link, which the content check
  // would miss.
  const unsigned mode_before = Mode(target);
  fs::create_symlink(target, temp_ + "/BrimServiceDaemon.bat");
  fs::create_symlink(target, temp_ + "/BrimCleanNRPT.bat");
  PlatformInit();
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_EQ(Mode(target), mode_before);
  for (const char* name : {"/BrimServiceDaemon.bat", "/BrimCleanNRPT.bat"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::is_symlink(temp_ + name));
    EXPECT_TRUE(ReadFile(temp_ + name).starts_with("#!/bin/sh\n"));
  }
}

// Write permission for group and others is taken away: 0777 becomes 0755. With the sticky bit set
// the mode stays 01777.
TEST_F(PlatformInitTest, AFolderOthersCanWriteToIsMadeOursFirst) {
  fs::permissions(temp_, fs::perms(0777));
  WriteCleanNrptBat();
  EXPECT_EQ(Mode(temp_), 0755u);
  // A shared sticky folder (a machine's /tmp) is left as it is.
  fs::permissions(temp_, fs::perms(01777));
  WriteCleanNrptBat();
  EXPECT_EQ(Mode(temp_), 01777u);
}

// On the POSIX file system a backslash is an ordinary character, so the script becomes a file
// called "tmp\BrimServiceDaemon.bat" directly under the root. The launch is made to fail with code
// 5, which must appear in the log and in the text ExecuteScript returns.
TEST_F(PlatformInitTest, WindowsFormWritesTheBatchFilesAndReportsTheLaunchOutcome) {
  fakes_.system.SetPathSeparator("\\");
  fakes_.system.SetTempDir(temp_);  // joined with '\' the files land beside it
  const std::string daemon_path = temp_ + "\\BrimServiceDaemon.bat";
  fakes_.process.SetFailure(daemon_path, MakeError("access denied", 5));
  PlatformInit();
  EXPECT_EQ(ReadFile(daemon_path), WindowsDaemonScript(4242, "OvBrimVPNService.exe"));
  EXPECT_EQ(ReadFile(temp_ + "\\BrimCleanNRPT.bat"), WindowsCleanNrptScript());
  EXPECT_TRUE(log_.Contains("CreateProcess failed with error:5\n"));
  EXPECT_EQ(ExecuteScript(daemon_path), "CreateProcess failed with error:5");
  fs::remove(daemon_path);
  fs::remove(temp_ + "\\BrimCleanNRPT.bat");
}

// A directory already holds the script's name, so the write fails. The launch must then be
// skipped, as there is no script of ours to run.
TEST_F(PlatformInitTest, AScriptThatCannotBeWrittenIsNotStarted) {
  fs::create_directories(temp_ + "/BrimServiceDaemon.bat");  // a folder in the way
  StartDaemonProcess();
  EXPECT_TRUE(fakes_.process.Commands().empty());
  EXPECT_TRUE(log_.Contains("[ERRO] Open file error: "));
}

}  // namespace
}  // namespace brim::client
