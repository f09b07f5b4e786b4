#include "daemon/lib/tasks/task_group.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_name.h"
#include "tests/support/eventually.h"
#include "tests/support/thread_census.h"

namespace brim::tasks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Blocks until the token is stopped (or a bound passes, so a fault fails instead of hanging).
bool WaitForStop(const std::stop_token& token) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, token, seconds(10), [] { return false; }), token.stop_requested();
}

TEST(TaskGroupTest, StopReachesEveryTaskAndJoinWaitsForThem) {
  TaskGroup group;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Start("waiter " + std::to_string(i), [&stopped](std::stop_token token) {
      if (WaitForStop(token)) stopped.fetch_add(1);
    }));
  }
  EXPECT_EQ(group.Running(), 4u);
  group.RequestStop();
  EXPECT_TRUE(group.Join(seconds(10)).empty());
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(group.Running(), 0u);
}

// A thread's name is what `top -H` and a debugger show: each task's thread carries its task's.
TEST(TaskGroupTest, EachTaskRunsOnAThreadNamedAfterIt) {
  TaskGroup group;
  std::promise<std::string> short_name;
  std::promise<std::string> long_name;
  ASSERT_TRUE(
      group.Start("channel state", [&] { short_name.set_value(platform::ThisThreadName()); }));
  ASSERT_TRUE(group.Start("a name longer than the system keeps",
                          [&] { long_name.set_value(platform::ThisThreadName()); }));
  EXPECT_EQ(short_name.get_future().get(), "channel state");
  EXPECT_EQ(long_name.get_future().get(), "a name longer t");  // Linux keeps 15 bytes
  EXPECT_TRUE(group.Join(seconds(10)).empty());
}

TEST(TaskGroupTest, NothingStartsBehindAStop) {
  TaskGroup group;
  group.RequestStop();
  bool ran = false;
  EXPECT_FALSE(group.Start("late", [&ran] { ran = true; }));
  EXPECT_TRUE(group.Join(seconds(1)).empty());
  EXPECT_FALSE(ran);
  // The spawner form refuses the same way.
  EXPECT_FALSE(group.AsSpawner()("late too", [&ran](const std::stop_token&) { ran = true; }));
  EXPECT_FALSE(ran);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a child: with the address space capped just above what is mapped, no new thread's stack
// fits; exits 0 when Start refused and ran nothing.
[[noreturn]] void StartWithNoRoomForAThread() {
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + (1 << 20);
  const rlimit cap{limit, limit};
  if (pages == 0 || setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  TaskGroup group;
  std::atomic<bool> ran{false};
  const bool started = group.Start("no room", [&ran] { ran = true; });
  std::_Exit(!started && !ran ? 0 : 1);
}
#endif

// A process that cannot make another thread gets a refusal, not an exception.
TEST(TaskGroupTest, NoThreadToBeHadIsARefusal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need address space of their own";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithNoRoomForAThread(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(TaskGroupTest, TasksThatEndByThemselvesAreReaped) {
  TaskGroup group;
  auto spawn = group.AsSpawner();
  std::atomic<int> runs{0};
  // Many short tasks, as periodic jobs make them: none is left behind as a thread.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(spawn("job", [&runs](const std::stop_token&) { runs.fetch_add(1); }));
  }
  EXPECT_TRUE(testsupport::Eventually([&group] { return group.Running() == 0; }));
  EXPECT_EQ(runs.load(), 200);
  group.RequestStop();
  EXPECT_TRUE(group.Join(seconds(1)).empty());
}

TEST(TaskGroupTest, JoinNamesATaskThatIgnoresItsStopAndLetsItEndSafely) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  {
    TaskGroup group;
    ASSERT_TRUE(group.Start("stubborn", [released, &finished] {
      released.wait();
      finished = true;
    }));
    ASSERT_TRUE(group.Start("polite", [](std::stop_token token) { WaitForStop(token); }));
    group.RequestStop();
    auto lingering = group.Join(milliseconds(50));
    ASSERT_EQ(lingering.size(), 1u);
    EXPECT_EQ(lingering[0], "stubborn");
  }
  // The group is gone; the task it let go still ends without touching it.
  release.set_value();
  EXPECT_TRUE(testsupport::Eventually([&finished] { return finished.load(); }));
  // Its exit path runs after the flag: the thread is gone from the process once it has run.
  EXPECT_TRUE(testsupport::Eventually([] { return testsupport::ThreadsNamed("stubborn") == 0; }));
}

TEST(TaskGroupTest, DestructionStopsAndWaits) {
  std::atomic<bool> saw_stop{false};
  {
    TaskGroup group;
    group.Start("waiter", [&saw_stop](std::stop_token token) { saw_stop = WaitForStop(token); });
  }
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace brim::tasks
