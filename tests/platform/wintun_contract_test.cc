// Contract of the Wintun library seam, against the fake and this build's backend. Whether a
// library file of ours installs depends on the machine (host_envs.h says).
#include <gtest/gtest.h>

#include "host_envs.h"
#include "platform/fake/fake_wintun.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

// Runs the same typed tests over the fake and the host's backend, each wrapped in an environment
// with a `library` and a CanInstall() that says whether installing from a file of plain text
// should succeed. The fixture gives each test its own environment and folder. A last test, for the
// fake alone, checks its injected failure and its record of calls.
struct FakeWintunEnv {
  fake::FakeWintunLibrary library;
  static bool CanInstall() { return true; }
};

template <typename Env>
class WintunContract : public ::testing::Test {
 protected:
  Env env_;
  testing::TempDir dir_;
};
using WintunBackends = ::testing::Types<FakeWintunEnv, HostWintunEnv>;
TYPED_TEST_SUITE(WintunContract, WintunBackends);

TYPED_TEST(WintunContract, NeedsTheLibraryFile) {
  // The second path is the folder itself: it exists but is no file, so a backend that only checks
  // existence fails here.
  for (const std::string& path : {this->dir_ / "absent.dll", this->dir_.path()}) {
    SCOPED_TRACE(path);
    const Status status = this->env_.library.InstallDriver(path, "Wintun Driver Adapter");
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.message().find(path), std::string::npos) << status.message();
  }
}

TYPED_TEST(WintunContract, InstallsWithTheLibraryFileWhereAdaptersCanBeMade) {
  const std::string dll = this->dir_ / "wintun.dll";
  testing::WriteFile(dll, "library");
  const Status status = this->env_.library.InstallDriver(dll, "Wintun Driver Adapter");
  // Compared with CanInstall() rather than skipped, so a backend that cannot install must report
  // an error here.
  EXPECT_EQ(status.ok(), TypeParam::CanInstall()) << (status.ok() ? "" : status.message());
  // Installing again is harmless.
  EXPECT_EQ(this->env_.library.InstallDriver(dll, "Wintun Driver Adapter").ok(),
            TypeParam::CanInstall());
}

TEST(FakeWintunLibraryTest, RecordsCallsAndInjectedFailures) {
  testing::TempDir dir;
  const std::string dll = dir / "wintun.dll";
  testing::WriteFile(dll, "library");
  fake::FakeWintunLibrary library;
  library.SetFailure(Error{"WintunCreateAdapter: Access is denied.", 5});
  const Status failed = library.InstallDriver(dll, "A");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 5);
  EXPECT_FALSE(library.DriverInstalled());
  library.SetFailure(std::nullopt);
  EXPECT_TRUE(library.InstallDriver(dll, "B").ok());
  EXPECT_TRUE(library.DriverInstalled());
  // The failed call with "A" is in the record too: it lists attempts, not successes.
  EXPECT_EQ(library.Installs(), (std::vector<fake::WintunInstall>{{dll, "A"}, {dll, "B"}}));
}

}  // namespace
}  // namespace brim::platform
