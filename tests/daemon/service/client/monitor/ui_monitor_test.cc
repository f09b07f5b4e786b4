/*
 * Runs the two polling loops on a worker thread against a fake process listing and a manually
 * stepped clock. Each poll asks the fake runner for a listing, which Listing renders, and then
 * parks in the sleep hook until the test advances the clock. The exit hook records its code and
 * does not end the process, so tests can observe exits. The login state is process-wide: the
 * fixture logs in before each test and logs out afterwards.
 */
#include "daemon/service/client/ui_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace brim::client {
namespace {

using state::UserLoginState;
using std::chrono::milliseconds;

// None of these rows contains a name the loops look for, so a match can come only from the images
// a test adds.
constexpr char kHeader[] =
    "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
    "========================= ======== ================ =========== ============\r\n"
    "System Idle Process              0 Services                   0          8 K\r\n"
    "System                           4 Services                   0      2,148 K\r\n"
    "explorer.exe                  4410 Console                    1     90,112 K\r\n";

// tasklist as the fake runner answers it: the listed images, or a listing that failed.
class Listing {
 public:
  // Also ends an earlier Fail, so the next poll gets a proper listing again.
  void Set(std::vector<std::string> images) {
    std::lock_guard lock(mutex_);
    images_ = std::move(images);
    failed_ = false;
  }
  void Fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  // Called on the worker thread while the test thread changes the list, hence the lock. A failure
  // is a command that ran and returned exit code 1, not a runner error.
  platform::ProcessOutput Render() {
    std::lock_guard lock(mutex_);
    if (failed_) return {1, "ERROR: Access denied.\r\n", "", false};
    std::string out = kHeader;
    // Gives the images distinct pids: the first gets 7000, the second 7001.
    int pid = 7000;
    for (const auto& image : images_)
      out += image + "  " + std::to_string(pid++) + " Console 1 10 K\r\n";
    return {0, out, "", false};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> images_;
  bool failed_ = false;
};

class UiMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.process.SetHandler([this](const platform::Command& command) {
      EXPECT_EQ(command.program, "cmd");
      return Result<platform::ProcessOutput>(listing_.Render());
    });
    state::LoginState.Update(UserLoginState::Login);
    // The duration is recorded before the thread parks, so once the clock reports a sleeper,
    // LastSleep() is the sleep now in progress.
    hooks_.sleep = [this](milliseconds d, const std::stop_token& stop) {
      {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
      }
      return clock_.Sleep(d, stop);
    };
    // The value -1 stands for "exit never called". Unlike a real exit this returns, so the loop
    // has to end by itself for a join to finish.
    hooks_.exit = [this](int code) { exit_code_ = code; };
  }
  void TearDown() override {
    // A parked loop would keep the join waiting, so the stop request comes first. A test that
    // already joined leaves the worker not joinable.
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    state::LoginState.Update(UserLoginState::Logout);
  }
  // One poll more: the loop wakes, polls and parks again.
  void Poll(milliseconds period) {
    // After the step, waiting for the loop to park again means its poll is complete and its
    // effects can be checked.
    ASSERT_TRUE(clock_.Step(period, 1));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  milliseconds LastSleep() {
    std::lock_guard lock(mutex_);
    return sleeps_.empty() ? milliseconds(0) : sleeps_.back();
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  testsupport::LogCapture log_;
  testsupport::ManualClock clock_;
  Listing listing_;
  MonitorHooks hooks_;
  std::atomic<int> exit_code_{-1};
  std::mutex mutex_;
  std::vector<milliseconds> sleeps_;
  std::jthread worker_;
};

TEST_F(UiMonitorTest, ClientLoopEndsTheServiceOnlyAfterTheUiWasSeenAndThenVanished) {
  listing_.Set({"svchost.exe"});
  worker_ = std::jthread(
      [this](std::stop_token stop) { monitorClientUIState("QorPylon", stop, hooks_); });
  // The first poll happens before the first sleep, so it is already done here.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(LastSleep(), kClientPollPeriod);
  // Never seen: however long, no logout and no exit.
  for (int i = 0; i < 5; ++i) Poll(kClientPollPeriod);
  EXPECT_EQ(exit_code_, -1);
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);

  listing_.Set({"QorPylonHelper.exe"});  // a substring of any listing word counts
  // Two polls see the UI but only one message is logged, so the loop reports the change and not
  // each poll.
  Poll(kClientPollPeriod);
  Poll(kClientPollPeriod);
  EXPECT_EQ(log_.Count("Pylon GUI Process is running!"), 1u);

  // A listing that could not be taken says nothing: the UI is not taken for gone.
  listing_.Fail();
  Poll(kClientPollPeriod);
  Poll(kClientPollPeriod);
  EXPECT_EQ(exit_code_, -1);
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);

  listing_.Set({"svchost.exe"});
  Poll(kClientPollPeriod);
  // Logout at once, the exit only after the 2-second grace.
  EXPECT_TRUE(log_.Contains("[INFO] Pylon GUI Process is not running! Perform logout action."));
  // One listing without the UI is enough for the logout. The loop is now parked in the grace
  // period, so the exit hook has not been called yet.
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Logout);
  EXPECT_EQ(LastSleep(), kClientExitGrace);
  EXPECT_EQ(exit_code_, -1);
  // Poll() would not fit here: the loop ends after the grace period and never parks again.
  ASSERT_TRUE(clock_.Step(kClientExitGrace, 1));
  worker_.join();
  EXPECT_EQ(exit_code_, 0);
}

// Stops the loop while it is parked in its sleep. It must return without calling the exit hook,
// which is kept for a vanished UI.
TEST_F(UiMonitorTest, ClientLoopStopsOnRequestWithoutExiting) {
  worker_ = std::jthread(
      [this](std::stop_token stop) { monitorClientUIState("QorPylon", stop, hooks_); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  worker_.request_stop();
  worker_.join();
  EXPECT_EQ(exit_code_, -1);
}

TEST_F(UiMonitorTest, BrowserLoopLogsOutOnEveryDisappearanceAndKeepsRunning) {
  listing_.Set({});
  worker_ = std::jthread([this](std::stop_token stop) { monitorBorwserUIState(stop, hooks_); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(LastSleep(), kBrowserPollPeriod);
  EXPECT_FALSE(log_.Contains("Brim Browser gui is running!"));

  // The message counts accumulate over the rounds, 1 and then 2, which shows that the loop re-arms
  // after each disappearance.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // The previous round ended logged out, so the state is restored to make the next logout
    // visible.
    state::LoginState.Update(UserLoginState::Login);
    listing_.Set({"BrimBrowser.exe"});
    Poll(kBrowserPollPeriod);
    Poll(kBrowserPollPeriod);
    EXPECT_EQ(log_.Count("[INFO] Brim Browser gui is running!"), static_cast<size_t>(round));
    listing_.Fail();  // no answer: no change
    Poll(kBrowserPollPeriod);
    EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);
    listing_.Set({"explorer.exe"});
    Poll(kBrowserPollPeriod);
    EXPECT_EQ(state::LoginState.Value(), UserLoginState::Logout);
    EXPECT_EQ(log_.Count("[INFO] Brim Browser is not running! Perform logout action."),
              static_cast<size_t>(round));
  }
  // Unlike the client loop, this one neither exits nor enters a grace period: it is back at its
  // usual poll sleep.
  EXPECT_EQ(exit_code_, -1);
  EXPECT_EQ(LastSleep(), kBrowserPollPeriod);
}

}  // namespace
}  // namespace brim::client
