#include "daemon/service/common/utils/identity.h"

#include <gtest/gtest.h>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"

namespace brim::utils {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() {
    auto key = fakes_.registry.CreateKey(std::string(machineid::kCryptographyKey));
    EXPECT_TRUE(key.ok() && (*key)->SetString("MachineGuid", kGuid).ok());
    auto version = fakes_.registry.CreateKey(std::string(machineid::kCurrentVersionKey));
    EXPECT_TRUE(version.ok() && (*version)->SetString("ProductName", "Windows 10 Pro").ok());
  }
  ~IdentityTest() override {
    state::MachineId.Set("");
    state::Platform.Set("");
    state::SystemDrive.Set("");
    state::DeviceInfoCache.Set({});
    state::HostName.Set("");
  }
  static constexpr const char* kGuid = "6f1c2b1e-3d4a-4b5c-8d9e-0a1b2c3d4e5f";

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
};

TEST_F(IdentityTest, IdentityAndDeviceInformationReachTheSharedState) {
  KeepIdentity();
  EXPECT_EQ(state::MachineId.Get(), "dbd0650411a249cecbe09fb323ef922e");
  EXPECT_EQ(state::Platform.Get(), "windows_10_64");

  fakes_.device.SetCpuLoad(12.5);
  fakes_.system.SetHostName(std::string("DESK-42"));
  RefreshDeviceInfo();
  EXPECT_EQ(state::DeviceInfoCache.Get().DeviceId, "dbd0650411a249cecbe09fb323ef922e");
  EXPECT_EQ(state::DeviceInfoCache.Get().CpuUsage, "12.50");
  EXPECT_EQ(state::HostName.Get(), "DESK-42");
  fakes_.system.SetHostName(MakeError("no host name"));
  RefreshDeviceInfo();
  EXPECT_EQ(state::HostName.Get(), "");
}

TEST_F(IdentityTest, UnreadableGuidKeepsNoIdentifier) {
  fakes_.registry.FailOperation("GetValue", std::string(machineid::kCryptographyKey),
                                MakeError("access denied", 5));
  KeepIdentity();
  EXPECT_EQ(state::MachineId.Get(), "");
}

TEST_F(IdentityTest, SystemDriveIsDeterminedOnFirstUseAndKept) {
  fakes_.process.SetProgramOutput("wmic", {0, "SystemDrive", "", false});
  auto failed = KeptSystemDrive();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(state::SystemDrive.Get(), "") << "a failure is not kept";

  fakes_.system.SetEnv("SystemDrive", std::string("D:"));
  EXPECT_EQ(KeptSystemDrive().value_or(""), "D:");
  EXPECT_EQ(state::SystemDrive.Get(), "D:");
  // What is kept is what every later path uses.
  state::SystemDrive.Set("/srv/C:");
  EXPECT_EQ(KeptSystemDrive().value_or(""), "/srv/C:");
}

}  // namespace
}  // namespace brim::utils
