// The last resort of the stop, on a clock the test moves: it fires only when its time has
// passed, waits a little for a tunnel stop still running, then reports stopped, flushes and
// exits, in that order.
#include "daemon/main/stop_guard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace brim::main {
namespace {

using namespace std::chrono_literals;

class StopGuardTest : public ::testing::Test {
 protected:
  StopGuard::Options Options() {
    return {.fire_after = 4500ms,
            .tunnel_grace = 300ms,
            .clock = &clock_,
            .report_stopped = [this] { Note("report stopped"); },
            .flush = [this] { Note("flush"); },
            .exit = [this](int code) { Note("exit " + std::to_string(code)); },
            .exit_code = 0};
  }
  void Note(const std::string& what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(what);
    changed_.notify_all();
  }
  // What the guard did, once it has exited (or after a bounded wait).
  std::vector<std::string> Exited() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [this] { return !seen_.empty() && seen_.back() == "exit 0"; });
    return seen_;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  const std::vector<std::string> kFired = {"report stopped", "flush", "exit 0"};
  testsupport::LogCapture log_;
  testsupport::ManualClock clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

TEST_F(StopGuardTest, FiresAtItsTimeOnceTheTunnelStopHasReturned) {
  StopGuard guard(Options());
  guard.Arm();
  guard.Arm();  // one timer only
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(4499ms);
  // Still waiting; now for the tunnel, which has not returned yet.
  ASSERT_TRUE(clock_.Step(1ms, 1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(Seen().empty());
  EXPECT_TRUE(
      log_.Contains("[ERRO] The service's stop did not end in time: the process ends now."));
  guard.TunnelStopped();
  EXPECT_EQ(Exited(), kFired);
  EXPECT_FALSE(log_.Contains("The tunnel's stop has not returned"));
}

TEST_F(StopGuardTest, ATunnelStopThatNeverReturnsIsWaitedForOnlyItsGrace) {
  StopGuard guard(Options());
  guard.Arm();
  ASSERT_TRUE(clock_.Step(4500ms, 1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(300ms);
  EXPECT_EQ(Exited(), kFired);
  EXPECT_TRUE(
      log_.Contains("[ERRO] The tunnel's stop has not returned: the watchdog script ends "
                    "the tunnel executable."));
}

TEST_F(StopGuardTest, ATunnelAlreadyStoppedIsNotWaitedFor) {
  StopGuard guard(Options());
  guard.TunnelStopped();
  guard.Arm();
  ASSERT_TRUE(clock_.Step(4500ms, 1));
  EXPECT_EQ(Exited(), kFired);
}

TEST_F(StopGuardTest, NeverFiresUnarmedOrBeforeItsTime) {
  {
    StopGuard unarmed(Options());
    clock_.Advance(1h);
  }
  {
    StopGuard armed(Options());
    armed.Arm();
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(4499ms);
  }  // the process ended before the guard's time
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

}  // namespace
}  // namespace brim::main
