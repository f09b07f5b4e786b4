// What only the directory-tree registry has: its layout, its root and its seeding.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/posix/posix_backends.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

using testing::TempDir;

// Each test has a fresh folder, which it passes to PosixRegistry as its root. hive() is where the
// HKLM tree is expected below it, so a test can write or check files without going through the
// registry.
class PosixRegistryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string hive() const { return dir_ / "registry/HKLM"; }
};

TEST_F(PosixRegistryTest, NamesCannotLeaveTheRoot) {
  posix::PosixRegistry registry(dir_.path(), dir_ / "machine-id");
  // Parent steps, leading separators and both kinds of slash. CreateKey and SetString must succeed
  // for all of them: such names are kept inside the hive, not refused.
  for (const std::string path : {"..\\..\\..\\escaped", "\\..\\escaped", "/tmp/escaped",
                                 "a\\..\\..\\..\\escaped", "./..", "..\\..\\registry"}) {
    SCOPED_TRACE(path);
    auto key = registry.CreateKey(path);
    ASSERT_TRUE(key.ok()) << key.message();
    ASSERT_TRUE((*key)->SetString("../../../value", "x").ok());
    ASSERT_TRUE((*key)->SetString("/tmp/value", "x").ok());
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    const std::string p = entry.path().string();
    // The registry folder is shorter than the hive path and would fail the prefix check below,
    // though it belongs there.
    if (p == dir_ / "registry" || p == dir_ / "machine-id") continue;
    EXPECT_EQ(p.rfind(hive(), 0), 0u) << p << " is outside the hive";
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped"));
  // The walk above covers only the temporary folder, so /tmp is checked by itself.
  EXPECT_FALSE(std::filesystem::exists("/tmp/escaped"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/value"));
}

TEST_F(PosixRegistryTest, ScriptsCanReadWriteAndDeleteKeysAsFiles) {
  testing::WriteFile(hive() + "/software/microsoft/WINDOWS NT/currentversion/@PRODUCTNAME",
                     "REG_SZ\nWindows 7 Professional");
  // The number may be hexadecimal with blanks around it: " 0x10" must read as 16 below.
  testing::WriteFile(hive() + "/software/Brim/@Count", "REG_DWORD\n 0x10\n");
  testing::WriteFile(hive() + "/software/Brim/@Broken", "REG_BINARY\n\x01\x02");
  posix::PosixRegistry registry(dir_.path(), dir_ / "machine-id");
  const std::string base =
      "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
  auto key = registry.CreateKey(base + "\\brim_nrpt_1");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE((*key)->SetMultiString("Name", {".example.com", ".corp"}).ok());
  ASSERT_TRUE((*key)->SetDword("ConfigOptions", 8).ok());
  const std::string folder =
      hive() + "/SYSTEM/CurrentControlSet/Services/Dnscache/Parameters/DnsPolicyConfig/brim_nrpt_1";
  // The length is given because the text holds NUL bytes, one after each item: 13 for the type
  // line, 13 for ".example.com" and 6 for ".corp" make 32.
  EXPECT_EQ(testing::ReadFile(folder + "/@Name"),
            std::string("REG_MULTI_SZ\n.example.com\0.corp\0", 32));
  EXPECT_EQ(testing::ReadFile(folder + "/@ConfigOptions"), "REG_DWORD\n8");

  // Folders made by hand in another case, and values written with printf, are found.
  EXPECT_EQ(*registry.GetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"),
            "Windows 7 Professional");
  auto brim = registry.OpenKey("SOFTWARE\\BRIM");
  ASSERT_TRUE(brim.ok());
  EXPECT_EQ((*brim)->GetValue("count")->dword, 16u);
  // Only this value fails; Count in the same key was read just before.
  EXPECT_FALSE((*brim)->GetValue("Broken").ok());

  std::filesystem::remove_all(folder);  // what `rm -rf` does in the watchdog
  EXPECT_EQ(registry.OpenKey(base + "\\brim_nrpt_1").error().code, kNotFound);
  // This handle was opened before the folder went away and must notice it too, so values cannot be
  // served from memory.
  EXPECT_EQ((*key)->GetValue("Name").error().code, kNotFound);
}

TEST_F(PosixRegistryTest, SeedsAbsentKeysOnFirstUse) {
  testing::WriteFile(dir_ / "machine-id", "0123456789ABCDEF0123456789abcdef\n");
  posix::PosixRegistry registry(dir_.path(), dir_ / "machine-id");
  EXPECT_FALSE(std::filesystem::exists(hive()));  // nothing before first use
  const std::string version = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  EXPECT_EQ(*registry.GetString(version, "ProductName"), "Windows 10 Pro");
  EXPECT_EQ(*registry.GetString(version, "CurrentBuildNumber"), "19045");
  // The 32 digits of the machine id, in lower case and cut 8-4-4-4-12.
  EXPECT_EQ(*registry.GetString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"),
            "01234567-89ab-cdef-0123-456789abcdef");

  // A later process finds the same values; a deleted seeded value is not put back.
  ASSERT_TRUE((*registry.OpenKey(version))->DeleteValue("CurrentBuildNumber").ok());
  // Same root, but a machine id file that does not exist: the guid must come from the stored value
  // and not be derived again.
  posix::PosixRegistry next(dir_.path(), dir_ / "other-machine-id");
  EXPECT_EQ(*next.GetString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"),
            "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(next.GetString(version, "CurrentBuildNumber").error().code, kNotFound);
}

TEST_F(PosixRegistryTest, SeedingKeepsAPresentedMachineAndInventsAGuidWithoutMachineId) {
  // A product name already there stops the seeding of the whole version key. Otherwise Windows 7
  // would appear with the build number 19045.
  testing::WriteFile(hive() + "/SOFTWARE/Microsoft/Windows NT/CurrentVersion/@ProductName",
                     "REG_SZ\nWindows 7 Ultimate");
  testing::WriteFile(dir_ / "machine-id", "not an id\n");
  posix::PosixRegistry registry(dir_.path(), dir_ / "machine-id");
  const std::string version = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  EXPECT_EQ(*registry.GetString(version, "ProductName"), "Windows 7 Ultimate");
  EXPECT_EQ(registry.GetString(version, "CurrentBuildNumber").error().code, kNotFound);
  // The text in the machine id file cannot give a guid and an invented one is not known
  // beforehand, so only its form is checked. This key is seeded although the version key was left
  // alone.
  const std::string guid = *registry.GetString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  EXPECT_TRUE(std::regex_match(
      guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << guid;
}

}  // namespace
}  // namespace brim::platform
