/*
 * Checks when jobs registered with Every become due, in what order they start and how often. Most
 * tests move the clock by hand and call RunPending, which returns how many jobs it started; those
 * runs wait in a queue until RunSpawned, so being due, started and finished can be told apart. The
 * last test instead lets Start do the ticking on its own task and waits for the effect.
 */
#include "daemon/service/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"
#include "tests/support/eventually.h"

namespace brim::scheduler {
namespace {

using std::chrono::seconds;

// A clock the test moves, and a spawner that only queues runs, so each tick is inspected
// exactly.
struct Harness {
  TimePoint now = TimePoint(std::chrono::hours(1));
  std::vector<std::function<void()>> spawned;
  // Both lambdas hold `this`, so a Harness must stay where it was built. `now` and `spawned` are
  // declared first, so they exist before the scheduler and outlive it.
  Scheduler scheduler{Scheduler::Options{
      [this] { return now; }, [this](std::function<void()> fn) { spawned.push_back(fn); }, {}}};

  void RunSpawned() {
    // The batch is taken out first: a job that spawned another would otherwise grow the vector
    // under the loop.
    auto runs = std::move(spawned);
    spawned.clear();
    for (auto& fn : runs) fn();
  }
};

TEST(Scheduler, FirstRunComesOneIntervalAfterRegistration) {
  Harness h;
  int runs = 0;
  int id = h.scheduler.Every(seconds(30), [&] { ++runs; });
  const TimePoint registered = h.now;
  EXPECT_EQ(h.scheduler.NextRun(id), registered + seconds(30));

  for (int tick = 1; tick < 30; ++tick) {
    h.now = registered + seconds(tick);
    EXPECT_EQ(h.scheduler.RunPending(), 0) << tick;
  }
  h.now = registered + seconds(30);
  EXPECT_EQ(h.scheduler.RunPending(), 1);
  h.RunSpawned();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(h.scheduler.LastRun(id), registered + seconds(30));
  EXPECT_EQ(h.scheduler.NextRun(id), registered + seconds(60));
}

TEST(Scheduler, LateTickRunsOnceAndNextRunIsInTheFuture) {
  Harness h;
  int runs = 0;
  int id = h.scheduler.Every(seconds(30), [&] { ++runs; });
  const TimePoint registered = h.now;
  // The process was suspended for more than three intervals.
  h.now = registered + seconds(100);
  // Runs due at +30, +60 and +90 collapse into one. The next is counted from the tick that ran it,
  // 100 + 30 = 130, not from the old grid, which would give 120.
  EXPECT_EQ(h.scheduler.RunPending(), 1);
  EXPECT_EQ(h.scheduler.RunPending(), 0);  // no catch-up burst
  h.RunSpawned();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(h.scheduler.NextRun(id), registered + seconds(130));
  EXPECT_GT(h.scheduler.NextRun(id), h.now);
}

TEST(Scheduler, DueJobsStartEarliestFirstEachOnItsOwnTask) {
  Harness h;
  std::vector<std::string> order;
  h.scheduler.Every(seconds(30), [&] { order.push_back("thirty"); });
  h.now += seconds(5);
  h.scheduler.Every(seconds(10), [&] { order.push_back("ten"); });
  // "ten" is due at +15, "thirty" at +30; both are due at +40.
  h.now += seconds(35);
  EXPECT_EQ(h.scheduler.RunPending(), 2);
  EXPECT_EQ(h.spawned.size(), 2u);
  h.RunSpawned();
  // "ten" was registered second, so the order follows the due time and not the registration.
  EXPECT_EQ(order, (std::vector<std::string>{"ten", "thirty"}));
}

TEST(Scheduler, FailingJobIsNotRetriedEarly) {
  Harness h;
  int calls = 0;
  int id = h.scheduler.Every(seconds(30), [&]() -> Status {
    ++calls;
    return MakeError("portal unreachable");
  });
  const TimePoint registered = h.now;
  h.now = registered + seconds(30);
  h.scheduler.RunPending();
  h.RunSpawned();
  // The failure at +30 leaves the next run at +60, so ticks 31 to 59 start nothing.
  for (int tick = 31; tick < 60; ++tick) {
    h.now = registered + seconds(tick);
    EXPECT_EQ(h.scheduler.RunPending(), 0);
  }
  h.now = registered + seconds(60);
  EXPECT_EQ(h.scheduler.RunPending(), 1);
  h.RunSpawned();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(h.scheduler.NextRun(id), registered + seconds(90));
}

TEST(Scheduler, RunsOverlapWhenAJobOutlastsItsInterval) {
  Harness h;
  h.scheduler.Every(seconds(1), [] {});
  h.now += seconds(1);
  h.scheduler.RunPending();  // the first run has not even started
  h.now += seconds(1);
  h.scheduler.RunPending();
  EXPECT_EQ(h.spawned.size(), 2u);
}

TEST(Scheduler, StartTicksOnItsOwnTaskAndStopGivesTheSignal) {
  // Atomic because the scheduler's task reads the clock and counts runs while the test thread
  // writes and polls.
  std::atomic<TimePoint::rep> now{0};
  std::atomic<int> runs{0};
  Scheduler scheduler(Scheduler::Options{[&] { return TimePoint(TimePoint::duration(now.load())); },
                                         {},
                                         std::chrono::milliseconds(10)});
  scheduler.Every(seconds(30), [&] { runs.fetch_add(1); });
  StopSignal stopped = scheduler.Start();
  EXPECT_EQ(scheduler.Start(), stopped);  // started once
  // The job was registered at 0, so it falls due at exactly 30 s. The clock then stands still, so
  // further 10 ms ticks add no second run.
  now.store(std::chrono::duration_cast<TimePoint::duration>(seconds(30)).count());
  EXPECT_TRUE(testsupport::Eventually([&runs] { return runs.load() > 0; }));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(stopped->IsSet());
  scheduler.Stop();
  EXPECT_TRUE(stopped->WaitFor(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace brim::scheduler
