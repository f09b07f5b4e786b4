#include "daemon/lib/observer/property.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brim::observer {
namespace {

using namespace std::chrono_literals;

TEST(PropertyTest, FreshStreamSeesCurrentValueAndNoNext) {
  Property<int> property(2);
  auto stream = property.Observe();
  EXPECT_EQ(stream.Value(), 2);
  EXPECT_FALSE(stream.HasNext());
  EXPECT_FALSE(stream.Changes()->IsSet());
  EXPECT_EQ(property.Value(), 2);
}

TEST(PropertyTest, UpdateWithSameValueStillAddsAState) {
  Property<int> property(2);
  auto stream = property.Observe();
  property.Update(2);
  ASSERT_TRUE(stream.HasNext());
  EXPECT_EQ(stream.Next(), 2);
  EXPECT_FALSE(stream.HasNext());
}

TEST(PropertyTest, SlowObserverGetsEveryValueInOrderWithoutWaiting) {
  Property<std::string> property("a");
  auto stream = property.Observe();
  property.Update("b");
  property.Update("c");
  property.Update("d");
  std::vector<std::string> seen;
  while (stream.HasNext()) seen.push_back(stream.Next());
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(stream.Value(), "d");
}

TEST(PropertyTest, ObserveAfterUpdatesSeesOnlyLaterOnes) {
  Property<int> property(0);
  property.Update(1);
  property.Update(2);
  auto stream = property.Observe();
  EXPECT_EQ(stream.Value(), 2);
  EXPECT_FALSE(stream.HasNext());
  property.Update(3);
  EXPECT_EQ(stream.Next(), 3);
}

TEST(PropertyTest, CloneContinuesIndependently) {
  Property<int> property(0);
  auto stream = property.Observe();
  property.Update(1);
  property.Update(2);
  EXPECT_EQ(stream.Next(), 1);
  auto clone = stream.Clone();
  EXPECT_EQ(clone.Value(), 1);
  EXPECT_EQ(stream.Next(), 2);
  EXPECT_EQ(clone.Value(), 1);  // the clone did not move with the original
  EXPECT_EQ(clone.Peek(), 2);
  EXPECT_EQ(clone.Value(), 1);  // Peek does not move
  EXPECT_EQ(clone.Next(), 2);
}

TEST(PropertyTest, NextWithoutLaterValueWaitsForOne) {
  Property<int> property(0);
  auto stream = property.Observe();
  std::jthread writer([&] {
    std::this_thread::sleep_for(20ms);
    property.Update(7);
  });
  EXPECT_EQ(stream.Next(), 7);
}

TEST(PropertyTest, WaitNextForTimesOutThenSeesLaterUpdate) {
  Property<int> property(0);
  auto stream = property.Observe();
  EXPECT_FALSE(stream.WaitNextFor(10ms).has_value());
  property.Update(5);
  auto next = stream.WaitNextFor(1s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 5);
}

TEST(PropertyTest, ChangesSignalCallbackRunsOnUpdateAndAtOnceWhenAlreadySet) {
  Property<int> property(0);
  auto stream = property.Observe();
  std::atomic<int> calls{0};
  stream.Changes()->OnSet([&] { calls++; });
  EXPECT_EQ(calls.load(), 0);
  property.Update(1);
  EXPECT_EQ(calls.load(), 1);
  stream.Changes()->OnSet([&] { calls++; });  // already set: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(PropertyTest, DroppingAStreamFarBehindDoesNotRecurse) {
  Property<int> property(0);
  {
    auto stream = property.Observe();
    for (int i = 0; i < 1'000'000; ++i) property.Update(i);
  }  // releases a million-state chain
  EXPECT_EQ(property.Value(), 999'999);
}

// Many writers and readers: every reader sees every update, all in the same total order.
TEST(PropertyTest, ConcurrentWritersAndReadersSeeTheSameCompleteOrder) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 5000;
  constexpr int kReaders = 6;
  Property<int> property(-1);

  std::vector<std::vector<int>> seen(kReaders);
  std::vector<std::jthread> readers;
  std::atomic<int> ready{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      auto stream = property.Observe();
      ready++;
      while (seen[r].size() < static_cast<size_t>(kWriters * kPerWriter)) {
        seen[r].push_back(stream.WaitNext());
      }
    });
  }
  while (ready.load() < kReaders) std::this_thread::yield();
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) property.Update(w * kPerWriter + i);
      });
    }
  }
  readers.clear();  // joins

  for (int r = 0; r < kReaders; ++r) {
    ASSERT_EQ(seen[r].size(), static_cast<size_t>(kWriters * kPerWriter));
    EXPECT_EQ(seen[r], seen[0]) << "reader " << r << " saw another order";
  }
  // Each writer's own updates appear in the order it made them, and none is missing.
  std::vector<int> last(kWriters, -1);
  for (int value : seen[0]) {
    int writer = value / kPerWriter;
    EXPECT_GT(value, last[writer]);
    last[writer] = value;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(last[w], w * kPerWriter + kPerWriter - 1);
}

}  // namespace
}  // namespace brim::observer
