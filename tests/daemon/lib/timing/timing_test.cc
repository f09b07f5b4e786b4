/*
 * Tests timers on three clocks: one moved by hand with Advance, the real one, and one whose Sleep
 * carries time past due timers. Callbacks write to a Recorder, so the order of its notes shows
 * what ran and when. On the manual clock, due callbacks have finished when Advance returns and
 * notes are read at once; the real clock runs them on a thread of its own, so those tests poll
 * with Eventually. Handles stay in named locals because a handle that goes away cancels its timer.
 */
#include "daemon/lib/timing/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"

namespace brim::timing {
namespace {

using namespace std::chrono_literals;

class Recorder {
 public:
  // The closure holds a pointer to this recorder, so the recorder must outlive the timers; tests
  // declare it before their handles, which are then destroyed first.
  std::function<void()> Note(std::string what) {
    return [this, what = std::move(what)] {
      std::lock_guard lock(mutex_);
      notes_.push_back(what);
    };
  }
  // Hands out a copy made under the lock, so a test can compare it while callbacks still add
  // notes.
  std::vector<std::string> Notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

TEST(ManualClockTimers, FallDueInOrderEachAtItsOwnTime) {
  testsupport::ManualClock clock;
  Recorder recorder;
  std::vector<std::chrono::steady_clock::time_point> seen;
  // The longest delay is set first, so the expected order can come from due times and not from the
  // order of the calls.
  auto late = clock.After(30s, recorder.Note("30s"));
  auto early = clock.After(10s, [&] {
    seen.push_back(clock.Now());
    recorder.Note("10s")();
  });
  auto same = clock.After(10s, recorder.Note("10s second"));
  ASSERT_TRUE(late.ok() && early.ok() && same.ok());
  EXPECT_EQ(clock.PendingTimers(), 3u);
  clock.Advance(9s);
  EXPECT_TRUE(recorder.Notes().empty());
  // Moves from 9s to 34s in one step, past both 10s timers and the 30s one. The two that tie at
  // 10s run in the order they were set.
  clock.Advance(25s);
  EXPECT_EQ(recorder.Notes(), (std::vector<std::string>{"10s", "10s second", "30s"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].time_since_epoch(), 10s);  // not the end of the move
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(early->Cancel());  // already ran
}

TEST(ManualClockTimers, ATimerSetByATimerFallsDueInTheSameMove) {
  testsupport::ManualClock clock;
  Recorder recorder;
  // Lives outside the callback: a handle local to it would be dropped at its end and cancel the
  // second timer.
  Result<Timer> second = MakeError("not set");
  auto first = clock.After(1s, [&] { second = clock.After(1s, recorder.Note("second")); });
  // The first callback runs at 1s, so its new timer is due at 2s, still inside this 5s move.
  clock.Advance(5s);
  EXPECT_EQ(recorder.Notes(), (std::vector<std::string>{"second"}));
}

TEST(ManualClockTimers, CancelledOrDroppedTimersNeverRun) {
  testsupport::ManualClock clock;
  Recorder recorder;
  auto kept = clock.After(1s, recorder.Note("kept"));
  auto cancelled = clock.After(1s, recorder.Note("cancelled"));
  { auto dropped = clock.After(1s, recorder.Note("dropped")); }
  // Replacing a handle cancels the timer it held.
  auto replaced = clock.After(1s, recorder.Note("replaced"));
  auto replacement = clock.After(2s, recorder.Note("replacement"));
  *replaced = std::move(*replacement);
  EXPECT_TRUE(cancelled->Cancel());
  EXPECT_FALSE(cancelled->Cancel());  // once only
  // Five timers were set; the cancelled, dropped and replaced ones are gone, which leaves two.
  EXPECT_EQ(clock.PendingTimers(), 2u);
  clock.Advance(2s);
  EXPECT_EQ(recorder.Notes(), (std::vector<std::string>{"kept", "replacement"}));
}

TEST(ManualClockTimers, ATimerMayCancelOrDropItselfFromItsOwnRun) {
  testsupport::ManualClock clock;
  bool ran = false;
  Result<Timer> self = MakeError("not set");
  self = clock.After(1s, [&] {
    EXPECT_FALSE(self->Cancel());  // no wait for its own run, no deadlock
    self = MakeError("dropped");   // nor when the handle goes
    // Set after the handle is gone, so it also shows that the callback runs on to its end.
    ran = true;
  });
  clock.Advance(1s);
  EXPECT_TRUE(ran);
}

TEST(ManualClockTimers, CancelFromAnotherThreadWaitsForTheRun) {
  testsupport::ManualClock clock;
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto timer = clock.After(1s, [&] {
    running = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread mover([&] { clock.Advance(1s); });
  // Cancel must meet a run in progress; a timer still pending would be cancelled and give true.
  ASSERT_TRUE(testsupport::Eventually([&] { return running.load(); }));
  std::atomic<bool> cancel_returned{false};
  std::thread canceller([&] {
    EXPECT_FALSE(timer->Cancel());
    EXPECT_TRUE(finished);  // never before the run is over
    cancel_returned = true;
  });
  // The callback cannot end before release is set, so Cancel cannot have returned yet, however far
  // the canceller has got.
  EXPECT_FALSE(cancel_returned);
  release = true;
  canceller.join();
  mover.join();
  EXPECT_TRUE(cancel_returned);
}

TEST(RealClockTimers, FallDueOnTheClocksThreadInOrder) {
  Clock& clock = RealClock();
  Recorder recorder;
  // Atomic because the clock's thread writes it and the test's thread reads it.
  std::atomic<std::thread::id> ran_on{};
  auto second = clock.After(40ms, recorder.Note("second"));
  auto first = clock.After(10ms, [&] {
    ran_on = std::this_thread::get_id();
    recorder.Note("first")();
  });
  auto never = clock.After(20ms, recorder.Note("never"));
  ASSERT_TRUE(first.ok() && second.ok() && never.ok());
  EXPECT_TRUE(never->Cancel());
  ASSERT_TRUE(testsupport::Eventually([&] { return recorder.Notes().size() == 2; }));
  EXPECT_EQ(recorder.Notes(), (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

TEST(RealClockTimers, AnEarlierTimerSetLaterIsNotHeldUpByALaterOne) {
  Clock& clock = RealClock();
  Recorder recorder;
  // Set first, so the clock may already be waiting for a time an hour away when the 1ms timer
  // arrives.
  auto far = clock.After(std::chrono::hours(1), recorder.Note("far"));
  auto near = clock.After(1ms, recorder.Note("near"));
  ASSERT_TRUE(testsupport::Eventually([&] { return recorder.Notes().size() == 1; }));
  EXPECT_EQ(recorder.Notes(), (std::vector<std::string>{"near"}));
  EXPECT_TRUE(far->Cancel());
}

TEST(InstantClockTimers, FallDueWhenAWaitPassesThem) {
  testsupport::InstantClock clock;
  Recorder recorder;
  auto timer = clock.After(3s, recorder.Note("due"));
  EXPECT_TRUE(clock.Sleep(2s, {}));
  EXPECT_TRUE(recorder.Notes().empty());
  // Brings the total to exactly 3s: a timer due at the very end of a wait has run when Sleep
  // returns.
  EXPECT_TRUE(clock.Sleep(1s, {}));
  EXPECT_EQ(recorder.Notes(), (std::vector<std::string>{"due"}));
}

}  // namespace
}  // namespace brim::timing
