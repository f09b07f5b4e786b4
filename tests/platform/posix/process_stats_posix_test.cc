// What only the Linux host's process statistics do: /proc/self, glibc's allocator and the task
// stat lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/posix/posix_backends.h"

namespace brim::platform {
namespace {

// Under ASan or TSan the sanitizer's allocator replaces glibc's, whose statistics then read zero:
// only the shape of the answer can be checked there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

TEST(PosixProcessStatsTest, CommandLineAndHeapFollowTheProcess) {
  posix::PosixProcessStats stats;
  auto args = stats.CommandLine();
  ASSERT_TRUE(args.ok());
  EXPECT_NE(args->front().find("brim_platform_test"), std::string::npos) << args->front();

  const uint64_t before = stats.Heap()->in_use_bytes;
  auto block = std::make_unique<char[]>(8 << 20);
  block[0] = 1;
  auto during = stats.Heap();
  ASSERT_TRUE(during.ok());
  if (!kSanitizerAllocator) {
    EXPECT_GE(during->in_use_bytes, before + (8 << 20));
    EXPECT_NE(during->report.find("<malloc"), std::string::npos);
  }
}

TEST(PosixProcessStatsTest, MissingProcFolderIsAnError) {
  posix::PosixProcessStats stats("/nonexistent/brim-self");
  EXPECT_FALSE(stats.CommandLine().ok());
  EXPECT_FALSE(stats.Threads().ok());
}

TEST(PosixProcessStatsTest, TaskStatLines) {
  const struct {
    std::string line;
    bool ok;
    uint64_t id = 0;
    std::string name{};
    std::string state{};
  } cases[] = {
      {"4242 (brimcore) S 1 4242 4242 0 -1", true, 4242, "brimcore", "sleeping"},
      {"7 (grpc (poll) x) R 1 2", true, 7, "grpc (poll) x", "running"},
      {"8 () D 1", true, 8, "", "disk sleep"},
      {"9 (w) Q 1", true, 9, "w", "Q"},
      {"", false},
      {"abc (x) S 1", false},
      {" (x) S 1", false},
      {"12 (x)", false},
      {"12 x S 1", false},
      {"99999999999999999999999 (x) S 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto thread = posix::ParseTaskStat(c.line);
    ASSERT_EQ(thread.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(thread->id, c.id);
    EXPECT_EQ(thread->name, c.name);
    EXPECT_EQ(thread->state, c.state);
  }
}

}  // namespace
}  // namespace brim::platform
