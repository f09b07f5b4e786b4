// What only the Linux host's Wintun stand-in does: it checks the TUN clone device.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/posix/posix_backends.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

TEST(PosixWintunLibraryTest, SaysWhatIsMissingAndCreatesNothing) {
  testing::TempDir dir;
  const std::string dll = dir / "wintun.dll";
  testing::WriteFile(dll, "library");
  const std::string device = dir / "net/tun";
  posix::PosixWintunLibrary library(device);

  const Status status = library.InstallDriver(dll, "Wintun Driver Adapter");

  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("TUN devices cannot be made here"), std::string::npos)
      << status.message();
  EXPECT_NE(status.message().find(device), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(device));
}

}  // namespace
}  // namespace brim::platform
