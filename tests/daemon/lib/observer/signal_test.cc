// The one-shot signal under a setter racing its waiters: whatever stage a waiter is at (looking,
// about to sleep, asleep, timed, a callback being registered) it sees the set exactly once.
#include "daemon/lib/observer/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace brim::observer {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, EveryKindOfWaiterSeesASetRacingIt) {
  constexpr int kRounds = 300;
  constexpr int kEach = 3;
  for (int round = 0; round < kRounds; ++round) {
    auto signal = std::make_unique<Signal>();
    std::atomic<int> callbacks{0};
    std::atomic<int> returned{0};
    std::atomic<int> started{0};
    std::vector<std::thread> waiters;
    waiters.reserve(size_t{3} * kEach);
    for (int i = 0; i < kEach; ++i) {
      waiters.emplace_back([&] {
        ++started;
        signal->Wait();
        ++returned;
      });
      waiters.emplace_back([&] {
        ++started;
        if (signal->WaitFor(60s)) ++returned;
      });
      waiters.emplace_back([&] {
        ++started;
        signal->OnSet([&] { ++callbacks; });
        ++returned;
      });
    }
    // Later rounds let the waiters get further before the set comes.
    for (int spin = 0; spin < round % 7 && started.load() < 3 * kEach; ++spin) {
      std::this_thread::yield();
    }
    signal->Set();
    for (auto& t : waiters) t.join();
    ASSERT_EQ(returned.load(), 3 * kEach) << "round " << round;
    ASSERT_EQ(callbacks.load(), kEach) << "round " << round;
    EXPECT_TRUE(signal->IsSet());
  }
}

TEST(SignalTest, SecondSetRunsNothingTwiceAndLateWaitersReturnAtOnce) {
  Signal signal;
  int calls = 0;
  signal.OnSet([&] { ++calls; });
  EXPECT_FALSE(signal.WaitFor(1ms));  // nothing set yet: times out
  EXPECT_FALSE(signal.IsSet());
  signal.Set();
  signal.Set();
  EXPECT_EQ(calls, 1);
  signal.Wait();
  EXPECT_TRUE(signal.WaitFor(0s));
  signal.OnSet([&] { ++calls; });  // already set: runs here and now
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace brim::observer
