// Sleeping on a word: a changed word never puts the caller to sleep, a timed sleep ends by
// itself, and one wake reaches every sleeper.
#include "platform/address_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace brim::platform {
namespace {

using namespace std::chrono_literals;

TEST(AddressWaitTest, ReturnsWithoutAWakeWhenTheWordDiffersOrTheTimeIsUp) {
  std::atomic<uint32_t> word{1};
  WaitWhileEqual(word, 0);        // differs: would hang if it slept
  WaitWhileEqual(word, 1, 1ms);   // nobody wakes it: the limit ends the sleep
  WaitWhileEqual(word, 1, 0ns);   // no time at all
  WaitWhileEqual(word, 1, -5ms);  // a deadline already past
  EXPECT_EQ(word.load(), 1U);
}

TEST(AddressWaitTest, OneWakeReachesEverySleeperOfTheWord) {
  constexpr int kSleepers = 8;
  for (int round = 0; round < 50; ++round) {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> other{0};  // a neighbour's sleeper must not be woken for good
    std::atomic<int> woken{0};
    std::vector<std::thread> sleepers;
    sleepers.reserve(kSleepers);
    for (int i = 0; i < kSleepers; ++i) {
      sleepers.emplace_back([&] {
        while (word.load() == 0) WaitWhileEqual(word, 0);
        ++woken;
      });
    }
    std::thread neighbour([&] {
      while (other.load() == 0) WaitWhileEqual(other, 0);
    });
    word.store(1);
    WakeAll(word);
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(woken.load(), kSleepers);
    other.store(1);
    WakeAll(other);
    neighbour.join();
  }
}

}  // namespace
}  // namespace brim::platform
