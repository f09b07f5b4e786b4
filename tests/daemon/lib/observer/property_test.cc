#include "daemon/lib/observer/property.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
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
  // The reader may or may not be parked when the value comes: either way it gets that value, and
  // a Next that did not wait would have had none to give.
  std::promise<int> got;
  std::jthread reader([&] { got.set_value(stream.Next()); });
  auto next = got.get_future();
  EXPECT_EQ(next.wait_for(0ms), std::future_status::timeout);
  property.Update(7);
  EXPECT_EQ(next.get(), 7);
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

// Dropping a stream far behind while a clone sits in the middle of the chain: the release stops
// at the clone, which still reads every later value, and the rest of the chain goes when the
// clone, its last owner after the property, is dropped.
TEST(PropertyTest, ReleasingAChainStopsAtAStateStillOwned) {
  constexpr int kUpdates = 100'000;
  auto property = NewProperty(0);
  auto behind = property->Observe();
  std::optional<Stream<int>> middle;
  for (int i = 1; i <= kUpdates; ++i) {
    property->Update(i);
    if (i == kUpdates / 2) middle = property->Observe();
  }
  std::jthread([&behind] { auto dropped = std::move(behind); }).join();
  property.reset();  // the clone is now the only way into the chain
  ASSERT_EQ(middle->Value(), kUpdates / 2);
  int last = middle->Value();
  while (middle->HasNext()) {
    const int value = middle->Next();
    ASSERT_EQ(value, last + 1);
    last = value;
  }
  EXPECT_EQ(last, kUpdates);
  middle.reset();
}

// Writers update while observers are created, read, cloned and dropped on other threads. Each
// dropped stream releases states whose links other threads wrote; a follower that keeps up must
// still see every update once, each writer's in its own order.
TEST(PropertyTest, ObserversComingAndGoingDuringUpdates) {
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 5'000;
  constexpr int kChurners = 3;
  constexpr int kTotal = kWriters * kPerWriter;
  // Values on the heap, so a state freed too early or twice is a use of freed memory.
  auto encode = [](int writer, int i) {
    return std::to_string(writer) + ":" + std::string(32, 'x') + std::to_string(i);
  };
  auto decode = [](const std::string& v) {
    const auto colon = v.find(':');
    return std::pair{std::stoi(v.substr(0, colon)), std::stoi(v.substr(colon + 33))};
  };
  Property<std::string> property("start");

  std::vector<std::string> followed;
  // Observed before any writer starts, so it has all of their updates to come.
  std::jthread follower([&, stream = property.Observe()]() mutable {
    while (followed.size() < static_cast<size_t>(kTotal)) followed.push_back(stream.WaitNext());
  });

  std::atomic<int> writers_left{kWriters};
  std::atomic<long> streams_made{0};
  std::vector<std::jthread> churners;
  churners.reserve(kChurners);
  for (int c = 0; c < kChurners; ++c) {
    churners.emplace_back([&, c] {
      // Bounded by the writers, and by a count in case they stall.
      for (long round = 0; writers_left.load() > 0 && round < 10'000'000; ++round) {
        auto stream = property.Observe();
        ++streams_made;
        switch ((round + c) % 3) {
          case 0:  // dropped at once
            break;
          case 1: {  // reads what is there, each writer's values rising
            std::vector<int> last(kWriters, -1);
            for (int n = 0; n < 8 && stream.HasNext(); ++n) {
              auto [writer, i] = decode(stream.Next());
              ASSERT_GT(i, last[writer]);
              last[writer] = i;
            }
            break;
          }
          default: {  // a clone moves on while the original is dropped first
            auto clone = stream.Clone();
            { auto dropped = std::move(stream); }
            for (int n = 0; n < 4 && clone.HasNext(); ++n) clone.Next();
            break;
          }
        }
        std::this_thread::yield();  // let writers run ahead so dropped streams lag behind
      }
    });
  }
  {
    std::vector<std::jthread> writers;
    writers.reserve(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) property.Update(encode(w, i));
        --writers_left;
      });
    }
  }
  churners.clear();
  follower.join();

  EXPECT_GT(streams_made.load(), 0);
  ASSERT_EQ(followed.size(), static_cast<size_t>(kTotal));
  std::vector<int> last(kWriters, -1);
  for (const std::string& value : followed) {
    auto [writer, i] = decode(value);
    ASSERT_EQ(i, last[writer] + 1) << "writer " << writer;
    last[writer] = i;
  }
  EXPECT_EQ(property.Value(), followed.back());
}

// Many writers and readers: every reader sees every update, all in the same total order.
TEST(PropertyTest, ConcurrentWritersAndReadersSeeTheSameCompleteOrder) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 5000;
  constexpr int kReaders = 6;
  Property<int> property(-1);

  std::vector<std::vector<int>> seen(kReaders);
  std::vector<std::jthread> readers;
  readers.reserve(kReaders);
  std::atomic<int> ready{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      auto stream = property.Observe();
      ready++;
      while (seen[r].size() < static_cast<size_t>(kWriters) * kPerWriter) {
        seen[r].push_back(stream.WaitNext());
      }
    });
  }
  while (ready.load() < kReaders) std::this_thread::yield();
  {
    std::vector<std::jthread> writers;
    writers.reserve(kWriters);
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
