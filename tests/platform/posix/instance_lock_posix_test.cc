// What only the Linux host's instance locks do: another process (flock(1)) is refused while the
// lock is held and told the holder's process id, a child started meanwhile does not keep it, and
// a link planted where the lock file goes is never followed.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/posix_backends.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

namespace fs = std::filesystem;

class PosixInstanceLockTest : public ::testing::Test {
 protected:
  // flock(1) without waiting: 0 when it got the lock, 1 when it is held.
  int OtherProcessLocks() {
    auto run = runner_.Run({"flock", {"-n", root_ / "locks/BrimSvc.lock", "true"}});
    EXPECT_TRUE(run.ok()) << (run ? "" : run.message());
    return run ? run->exit_code : -1;
  }

  testing::TempDir root_;
  posix::PosixInstanceLocks locks_{root_.path()};
  posix::PosixProcessRunner runner_;
};

TEST_F(PosixInstanceLockTest, OtherProcessesAreRefusedAndToldTheHolder) {
  auto held = locks_.Acquire("BrimSvc");
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_EQ(OtherProcessLocks(), 1);
  auto refused = posix::PosixInstanceLocks(root_.path()).Acquire("BrimSvc");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            root_ / "locks/BrimSvc.lock" + " is held by process " + std::to_string(::getpid()));
  held.value().reset();
  EXPECT_EQ(OtherProcessLocks(), 0);
}

TEST_F(PosixInstanceLockTest, AChildStartedWhileHeldDoesNotKeepIt) {
  auto held = locks_.Acquire("BrimSvc");
  ASSERT_TRUE(held.ok()) << held.message();
  auto child = runner_.Start({"sleep", {"30"}});
  ASSERT_TRUE(child.ok()) << child.message();
  held.value().reset();
  EXPECT_EQ(OtherProcessLocks(), 0) << "the child still holds the lock";
  child.value()->Kill();
  (void)child.value()->Wait();
}

TEST_F(PosixInstanceLockTest, APlantedLinkIsNotFollowed) {
  fs::create_directories(root_ / "locks");
  const std::string target = root_ / "elsewhere";
  fs::create_symlink(target, root_ / "locks/BrimSvc.lock");
  auto refused = locks_.Acquire("BrimSvc");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().code, kLockHeld);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace brim::platform
