/*
 * Tests the wait for a client process to end and the clean-up that follows: DNS changes undone,
 * login state set to logged out, service exit. A Recorder supplies hooks that note the calls
 * instead of carrying them out, so the order can be compared as a list. One test watches a real
 * child process, and the others use the fake host's process table to decide when the process is
 * gone.
 */
#include "daemon/service/common/utils/process_waiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "platform/host.h"
#include "tests/support/log_capture.h"

namespace brim::utils {
namespace {

using std::chrono::milliseconds;

// The mutex guards calls and sleeps, because the waiter may run on another thread while a test
// polls them. The hooks capture this object by pointer, so it must outlive the waiter.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<milliseconds> sleeps;
  std::atomic<int> exit_code{-1};

  void Add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  ProcessWaiterHooks Hooks(std::string version) {
    ProcessWaiterHooks hooks;
    hooks.os_version = [version] { return version; };
    hooks.remove_dns_rule = [this] { Add("RemoveDNSRule"); };
    hooks.revert_interface_dns_info = [this] { Add("RevertInterfaceDNSInfo"); };
    // Real but short: the waiter's polls of a real child.
    hooks.sleep = [this](milliseconds d, const std::stop_token& stop) {
      {
        // Notes the pause that was asked for, while the real one below is 5 ms. The lock ends with
        // this block, so a test can read the lists during the pause.
        std::lock_guard lock(mutex);
        sleeps.push_back(d);
      }
      if (stop.stop_requested()) return false;
      std::this_thread::sleep_for(milliseconds(5));
      return !stop.stop_requested();
    };
    // Only records the code, so the test program lives on and the waiter returns to the test.
    hooks.exit = [this](int code) {
      Add("exit");
      exit_code = code;
    };
    return hooks;
  }
};

TEST(ProcessWaiterTest, WaitsForARealChildThenCleansUpLogsOutAndExits) {
  // The real process layer: a real child that lives a moment.
  auto child = platform::Current().process->Start({"sleep", {"0.3"}});
  ASSERT_TRUE(child.ok()) << child.message();
  const int pid = (*child)->Pid();
  testsupport::LogCapture log;
  // Set to Login first, so that the Logout checked below must come from the waiter.
  state::LoginState.Update(state::UserLoginState::Login);
  Recorder rec;
  const auto start = std::chrono::steady_clock::now();
  // The child is left unreaped (a zombie) once it ends: that counts as ended.
  WaitForClientProcessByPid(pid, rec.Hooks("10"));
  // The child sleeps 300 ms. The limit of 250 leaves room for the time between its start and this
  // clock reading.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"RemoveDNSRule", "exit"}));
  EXPECT_EQ(rec.exit_code, 0);
  EXPECT_EQ(rec.sleeps.back(), milliseconds(1000));
  EXPECT_EQ(state::LoginState.Value(), state::UserLoginState::Logout);
  EXPECT_TRUE(log.Contains("[WARN] Client process " + std::to_string(pid) +
                           " exit, stop windows service~\n"));
  (void)(*child)->Wait();
}

class ProcessWaiterFakeTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes_.process.AddProgram("powershell.exe"); }
  // This state outlives a single test, so it is put back for the next one.
  void TearDown() override { state::InterfaceDnsModified.Update(false); }
  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
};

// Only version "7" looks at the modified flag, and with the flag unset it has nothing to undo.
// "unknown" is handled like "10": the rule is removed even though the flag is set.
TEST_F(ProcessWaiterFakeTest, CleansUpByWindowsVersion) {
  struct Case {
    const char* version;
    bool modified;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"10", false, {"RemoveDNSRule", "exit"}},
      {"unknown", true, {"RemoveDNSRule", "exit"}},
      {"7", true, {"RevertInterfaceDNSInfo", "exit"}},
      {"7", false, {"exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.modified ? " modified" : ""));
    state::InterfaceDnsModified.Update(c.modified);
    Recorder rec;
    WaitForClientProcessByPid(31337, rec.Hooks(c.version));  // not in the fake's table: ended
    EXPECT_EQ(rec.calls, c.calls);
  }
  auto commands = fakes_.process.CommandsFor("powershell.exe");
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].args, (std::vector<std::string>{"Wait-Process", "-Id", "31337"}));
}

TEST_F(ProcessWaiterFakeTest, AProcessStillThereKeepsTheServiceUntilItEnds) {
  // Wait-Process returned (or could not run), but the process is still listed.
  fakes_.process.AddProcess({777, "QorPylon.exe"});
  Recorder rec;
  // Declared after rec, so if the test leaves early the thread is stopped and joined before rec
  // goes away.
  std::jthread waiter(
      [&](std::stop_token stop) { WaitForClientProcessByPid(777, rec.Hooks("10"), stop); });
  // The deadline keeps a waiter that never polls from hanging the test. The lock is taken anew on
  // each round so that the sleep hook can add its entry in between.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(rec.mutex);
    if (rec.sleeps.size() >= 3) break;
  }
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(rec.sleeps.front(), kProcessWaitPoll);
  }
  // Dropping the process from the table is what ends the wait. After the join no other thread
  // touches rec, so calls is read without the lock.
  fakes_.process.RemoveProcess(777);
  waiter.join();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"RemoveDNSRule", "exit"}));
}

}  // namespace
}  // namespace brim::utils
