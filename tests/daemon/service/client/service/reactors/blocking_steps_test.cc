/*
 * Drives a step queue of bounded width with steps that park on a condition variable until the test
 * opens a gate. A parked step counts itself under the gate's mutex, so a test can wait until a
 * known number is running before it posts more, closes the queue or stops the owning task group. A
 * step called with false counts as refused, which tells work that ran from work that was turned
 * away. Gate and group are declared before the queue so that they outlive it.
 */
#include "daemon/service/client/service/blocking_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/thread_census.h"

namespace brim::service {
namespace {

using testsupport::Eventually;

// Steps that park until the test lets them go, counting how many run at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int inside = 0;
  // Highest value `inside` has reached. The mutex guards it, `open` and `inside`; the two counters
  // below are atomic because the tests read them without the lock.
  int most = 0;
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};

  BlockingSteps::Step Step() {
    return [this](bool run) {
      if (!run) {
        ++refused;
        return;
      }
      std::unique_lock lock(mutex);
      most = std::max(most, ++inside);
      changed.notify_all();
      // Bounded: the test opens the gate, or gives up after 10 s.
      changed.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
      --inside;
      ++ran;
    };
  }
  int Inside() {
    std::lock_guard lock(mutex);
    return inside;
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(BlockingStepsTest, NoMoreWorkersThanTheWidthAndNoneOnceTheQueueIsEmpty) {
  tasks::TaskGroup group;
  Gate gate;
  {
    BlockingSteps steps(group.AsSpawner(), "test steps", 2);
    for (int i = 0; i < 20; ++i) steps.Post(gate.Step());
    ASSERT_TRUE(Eventually([&] { return gate.Inside() == 2; }));
    EXPECT_EQ(steps.Workers(), 2u);
    EXPECT_EQ(testsupport::ThreadsNamed("test steps"), 2);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return gate.ran == 20; }));
    EXPECT_TRUE(Eventually([&] { return steps.Workers() == 0; }));
    EXPECT_EQ(gate.most, 2);
    EXPECT_EQ(gate.refused, 0);
    // The next step starts a worker again.
    steps.Post(gate.Step());
    EXPECT_TRUE(Eventually([&] { return gate.ran == 21; }));
  }
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadsNamed("test steps") == 0; }));
}

TEST(BlockingStepsTest, CloseDropsWhatWaitsAndRefusesWhatComes) {
  tasks::TaskGroup group;
  Gate gate;
  BlockingSteps steps(group.AsSpawner(), "test steps", 1);
  steps.Post(gate.Step());
  ASSERT_TRUE(Eventually([&] { return gate.Inside() == 1; }));
  steps.Post(gate.Step());
  steps.Post(gate.Step());
  steps.Close();
  // Checked without waiting: both queued steps must have been called with false by the time Close
  // returns, while the first is still parked.
  EXPECT_EQ(gate.refused, 2) << "queued steps are told they will not run";
  steps.Post(gate.Step());
  EXPECT_EQ(gate.refused, 3) << "refused at once after close";
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return gate.ran == 1; })) << "the running step finishes";
}

TEST(BlockingStepsTest, AStoppingOwnerRefusesTheSteps) {
  tasks::TaskGroup group;
  Gate gate;
  BlockingSteps steps(group.AsSpawner(), "test steps", 2);
  steps.Post(gate.Step());
  ASSERT_TRUE(Eventually([&] { return gate.Inside() == 1; }));
  steps.Post(gate.Step());  // a second worker takes it
  ASSERT_TRUE(Eventually([&] { return gate.Inside() == 2; }));
  steps.Post(gate.Step());  // waits behind them
  // Stop comes before the gate opens. In the other order a freed worker could run the third step,
  // giving ran 3 and refused 0.
  group.RequestStop();
  gate.Open();
  // The workers see the stop and drop what is left; nothing new can start.
  EXPECT_TRUE(Eventually([&] { return gate.ran == 2 && gate.refused == 1; }));
  steps.Post(gate.Step());
  EXPECT_TRUE(Eventually([&] { return gate.refused == 2; }));
  EXPECT_TRUE(Eventually([&] { return steps.Workers() == 0; }));
}

}  // namespace
}  // namespace brim::service
