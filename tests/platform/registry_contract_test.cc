// The registry contract, checked against the in-memory fake and the directory-tree backend,
// plus what only the directory tree has: its layout, its root and its seeding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/fake/fake_registry.h"
#include "platform/posix/posix_backends.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

struct FakeEnv {
  fake::FakeRegistry registry;
};

struct PosixEnv {
  TempDir dir;
  posix::PosixRegistry registry{dir.path(), dir / "machine-id"};
};

template <typename Env>
class RegistryContract : public ::testing::Test {
 protected:
  Env env_;
  Registry& registry() { return env_.registry; }
  std::unique_ptr<RegistryKey> Create(const std::string& path) {
    auto key = registry().CreateKey(path);
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.message());
    return key.ok() ? std::move(*key) : nullptr;
  }
};

using Backends = ::testing::Types<FakeEnv, PosixEnv>;
TYPED_TEST_SUITE(RegistryContract, Backends);

TYPED_TEST(RegistryContract, OpenMissingKeyIsNotFoundAndCreateMakesParents) {
  auto missing = this->registry().OpenKey("SOFTWARE\\BrimTest\\Deep\\Key");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, kNotFound);

  auto key = this->Create("SOFTWARE\\BrimTest\\Deep\\Key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Path(), "SOFTWARE\\BrimTest\\Deep\\Key");
  EXPECT_TRUE(this->registry().OpenKey("SOFTWARE\\BrimTest\\Deep").ok());
  EXPECT_TRUE(this->registry().OpenKey("SOFTWARE\\BrimTest\\Deep\\Key").ok());
  // Creating an existing key opens it and keeps its values.
  ASSERT_TRUE(key->SetDword("Kept", 7).ok());
  auto again = this->Create("SOFTWARE\\BrimTest\\Deep\\Key");
  ASSERT_NE(again, nullptr);
  auto kept = again->GetValue("Kept");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->dword, 7u);
}

TYPED_TEST(RegistryContract, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
  auto key = this->Create("SOFTWARE\\BrimTest\\MixedCase");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->SetString("ProductName", "first").ok());

  auto reopened = this->registry().OpenKey("software\\BRIMTEST\\mixedcase");
  ASSERT_TRUE(reopened.ok());
  auto value = (*reopened)->GetValue("PRODUCTNAME");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->text, "first");

  // Writing under another spelling replaces the value instead of adding a second one.
  ASSERT_TRUE((*reopened)->SetString("productname", "second").ok());
  EXPECT_THAT(*(*reopened)->ValueNames(), ElementsAre("ProductName"));
  EXPECT_EQ(*this->registry().GetString("SOFTWARE\\BrimTest\\MixedCase", "ProductName"), "second");

  // Creating the key under another spelling opens the existing one.
  ASSERT_NE(this->Create("Software\\brimtest\\MIXEDCASE\\Child"), nullptr);
  auto parent = this->registry().OpenKey("SOFTWARE\\BrimTest");
  ASSERT_TRUE(parent.ok());
  EXPECT_THAT(*(*parent)->SubKeyNames(), ElementsAre("MixedCase"));
  auto mixed = this->registry().OpenKey("SOFTWARE\\BrimTest\\MixedCase");
  EXPECT_THAT(*(*mixed)->SubKeyNames(), ElementsAre("Child"));
}

TYPED_TEST(RegistryContract, ValuesOfEveryTypeRoundTrip) {
  auto key = this->Create(
      "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\brim_nrpt1");
  ASSERT_NE(key, nullptr);
  struct Case {
    std::string name;
    RegistryValue value;
  };
  auto text = [](std::string s) {
    RegistryValue v;
    v.type = RegistryValueType::kString;
    v.text = std::move(s);
    return v;
  };
  auto multi = [](std::vector<std::string> s) {
    RegistryValue v;
    v.type = RegistryValueType::kMultiString;
    v.strings = std::move(s);
    return v;
  };
  auto dword = [](uint32_t d) {
    RegistryValue v;
    v.type = RegistryValueType::kDword;
    v.dword = d;
    return v;
  };
  const std::vector<Case> cases = {
      {"Comment", text("中文 text with\nline feed and \"quotes\"")},
      {"Empty", text("")},
      {"Name", multi({".corp.example.com", "a b", "", "last"})},
      {"NoStrings", multi({})},
      {"GenericDNSServers", text("10.0.0.1;10.0.0.2")},
      {"ConfigOptions", dword(8)},
      {"Zero", dword(0)},
      {"Max", dword(0xffffffffu)},
      {"", text("the default value")},
      {"../../escape", text("odd name")},
      {"a/b\\c%41@", dword(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value " + c.name);
    Status set = c.value.type == RegistryValueType::kString ? key->SetString(c.name, c.value.text)
                 : c.value.type == RegistryValueType::kMultiString
                     ? key->SetMultiString(c.name, c.value.strings)
                     : key->SetDword(c.name, c.value.dword);
    ASSERT_TRUE(set.ok()) << set.message();
  }
  std::vector<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE("value " + c.name);
    names.push_back(c.name);
    auto got = key->GetValue(c.name);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->type, c.value.type);
    EXPECT_EQ(got->text, c.value.text);
    EXPECT_EQ(got->strings, c.value.strings);
    EXPECT_EQ(got->dword, c.value.dword);
  }
  auto listed = key->ValueNames();
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(*listed, ::testing::UnorderedElementsAreArray(names));

  EXPECT_FALSE(key->SetMultiString("Bad", {std::string("a\0b", 3)}).ok());
}

TYPED_TEST(RegistryContract, OddKeyNamesStayKeyNames) {
  const std::vector<std::string> names = {"..", ".", "a/b", "%2F", "@at", "{0A1B-GUID}", "名字"};
  for (const auto& name : names) {
    SCOPED_TRACE("key " + name);
    auto key = this->Create("SOFTWARE\\BrimTest\\Odd\\" + name);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->SetString("Mark", name).ok());
  }
  auto parent = this->registry().OpenKey("SOFTWARE\\BrimTest\\Odd");
  ASSERT_TRUE(parent.ok());
  EXPECT_THAT(*(*parent)->SubKeyNames(), ::testing::UnorderedElementsAreArray(names));
  EXPECT_THAT(*(*parent)->ValueNames(), ::testing::IsEmpty());
  for (const auto& name : names) {
    EXPECT_EQ(*this->registry().GetString("SOFTWARE\\BrimTest\\Odd\\" + name, "Mark"), name);
  }
}

TYPED_TEST(RegistryContract, MissingValuesAndDeletedValuesAreNotFound) {
  auto key = this->Create("SOFTWARE\\BrimTest");
  ASSERT_NE(key, nullptr);
  auto missing = key->GetValue("Nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, kNotFound);
  auto not_deleted = key->DeleteValue("Nothing");
  ASSERT_FALSE(not_deleted.ok());
  EXPECT_EQ(not_deleted.error().code, kNotFound);

  ASSERT_TRUE(key->SetString("Gone", "soon").ok());
  ASSERT_TRUE(key->DeleteValue("GONE").ok());
  auto gone = key->GetValue("Gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, kNotFound);
  auto via_helper = this->registry().GetString("SOFTWARE\\NoSuchKey", "Gone");
  ASSERT_FALSE(via_helper.ok());
  EXPECT_EQ(via_helper.error().code, kNotFound);
}

TYPED_TEST(RegistryContract, DeleteTreeRemovesTheKeyAndEverythingBelow) {
  const std::string base =
      "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
  auto rule = this->Create(base + "\\brim_nrpt_a\\Sub");
  ASSERT_NE(rule, nullptr);
  ASSERT_TRUE(rule->SetDword("Version", 2).ok());
  auto sibling = this->Create(base + "\\other");
  ASSERT_NE(sibling, nullptr);
  auto held = this->registry().OpenKey(base + "\\brim_nrpt_a");
  ASSERT_TRUE(held.ok());

  ASSERT_TRUE(this->registry().DeleteTree(base + "\\BRIM_NRPT_A").ok());
  EXPECT_EQ(this->registry().OpenKey(base + "\\brim_nrpt_a").error().code, kNotFound);
  EXPECT_EQ(this->registry().OpenKey(base + "\\brim_nrpt_a\\Sub").error().code, kNotFound);
  EXPECT_TRUE(this->registry().OpenKey(base + "\\other").ok());
  auto listing = this->registry().OpenKey(base);
  EXPECT_THAT(*(*listing)->SubKeyNames(), ElementsAre("other"));

  // A key opened before its deletion reports it.
  EXPECT_EQ((*held)->GetValue("Version").error().code, kNotFound);
  EXPECT_EQ(rule->SetDword("Version", 3).error().code, kNotFound);

  auto again = this->registry().DeleteTree(base + "\\brim_nrpt_a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, kNotFound);
  EXPECT_FALSE(this->registry().DeleteTree("").ok());
  EXPECT_TRUE(this->registry().OpenKey("SYSTEM").ok());
}

TYPED_TEST(RegistryContract, ClosedKeyRefusesWork) {
  auto key = this->Create("SOFTWARE\\BrimTest");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->SetString("A", "1").ok());
  key->Close();
  EXPECT_FALSE(key->GetValue("A").ok());
  EXPECT_FALSE(key->SetString("A", "2").ok());
  EXPECT_EQ(*this->registry().GetString("SOFTWARE\\BrimTest", "A"), "1");
}

// ---- the directory tree only ----

class PosixRegistryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string hive() const { return dir_ / "registry/HKLM"; }
};

TEST_F(PosixRegistryTest, NamesCannotLeaveTheRoot) {
  posix::PosixRegistry registry(dir_.path(), dir_ / "machine-id");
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
    if (p == dir_ / "registry" || p == dir_ / "machine-id") continue;
    EXPECT_EQ(p.rfind(hive(), 0), 0u) << p << " is outside the hive";
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escaped"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/value"));
}

TEST_F(PosixRegistryTest, ScriptsCanReadWriteAndDeleteKeysAsFiles) {
  testing::WriteFile(hive() + "/software/microsoft/WINDOWS NT/currentversion/@PRODUCTNAME",
                     "REG_SZ\nWindows 7 Professional");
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
  EXPECT_EQ(testing::ReadFile(folder + "/@Name"),
            std::string("REG_MULTI_SZ\n.example.com\0.corp\0", 32));
  EXPECT_EQ(testing::ReadFile(folder + "/@ConfigOptions"), "REG_DWORD\n8");

  // Folders made by hand in another case, and values written with printf, are found.
  EXPECT_EQ(*registry.GetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"),
            "Windows 7 Professional");
  auto brim = registry.OpenKey("SOFTWARE\\BRIM");
  ASSERT_TRUE(brim.ok());
  EXPECT_EQ((*brim)->GetValue("count")->dword, 16u);
  EXPECT_FALSE((*brim)->GetValue("Broken").ok());

  std::filesystem::remove_all(folder);  // what `rm -rf` does in the watchdog
  EXPECT_EQ(registry.OpenKey(base + "\\brim_nrpt_1").error().code, kNotFound);
  EXPECT_EQ((*key)->GetValue("Name").error().code, kNotFound);
}

TEST_F(PosixRegistryTest, SeedsAbsentKeysOnFirstUse) {
  testing::WriteFile(dir_ / "machine-id", "0123456789ABCDEF0123456789abcdef\n");
  posix::PosixRegistry registry(dir_.path(), dir_ / "machine-id");
  EXPECT_FALSE(std::filesystem::exists(hive()));  // nothing before first use
  const std::string version = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  EXPECT_EQ(*registry.GetString(version, "ProductName"), "Windows 10 Pro");
  EXPECT_EQ(*registry.GetString(version, "CurrentBuildNumber"), "19045");
  EXPECT_EQ(*registry.GetString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"),
            "01234567-89ab-cdef-0123-456789abcdef");

  // A later process finds the same values; a deleted seeded value is not put back.
  ASSERT_TRUE((*registry.OpenKey(version))->DeleteValue("CurrentBuildNumber").ok());
  posix::PosixRegistry next(dir_.path(), dir_ / "other-machine-id");
  EXPECT_EQ(*next.GetString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"),
            "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(next.GetString(version, "CurrentBuildNumber").error().code, kNotFound);
}

TEST_F(PosixRegistryTest, SeedingKeepsAPresentedMachineAndInventsAGuidWithoutMachineId) {
  testing::WriteFile(hive() + "/SOFTWARE/Microsoft/Windows NT/CurrentVersion/@ProductName",
                     "REG_SZ\nWindows 7 Ultimate");
  testing::WriteFile(dir_ / "machine-id", "not an id\n");
  posix::PosixRegistry registry(dir_.path(), dir_ / "machine-id");
  const std::string version = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  EXPECT_EQ(*registry.GetString(version, "ProductName"), "Windows 7 Ultimate");
  EXPECT_EQ(registry.GetString(version, "CurrentBuildNumber").error().code, kNotFound);
  const std::string guid = *registry.GetString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  EXPECT_TRUE(std::regex_match(
      guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << guid;
}

// ---- the fake only ----

TEST(FakeRegistryTest, InjectedFailuresAndRecordedOperations) {
  fake::FakeRegistry registry;
  registry.FailOperation("SetDword", "SOFTWARE\\Locked", MakeError("access denied", 5));
  auto key = registry.CreateKey("SOFTWARE\\Locked");
  ASSERT_TRUE(key.ok());
  auto denied = (*key)->SetDword("X", 1);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code, 5);
  EXPECT_FALSE(registry.Value("SOFTWARE\\Locked", "X").has_value());
  ASSERT_TRUE((*key)->SetString("Y", "y").ok());
  EXPECT_EQ(registry.Value("software\\locked", "y")->text, "y");

  registry.ClearFailures();
  ASSERT_TRUE((*key)->SetDword("X", 1).ok());
  EXPECT_THAT(registry.Operations(),
              ElementsAre("CreateKey SOFTWARE\\Locked", "SetDword SOFTWARE\\Locked X",
                          "SetString SOFTWARE\\Locked Y", "SetDword SOFTWARE\\Locked X"));
  registry.FailOperation("OpenKey", "", MakeError("registry unavailable"));
  EXPECT_FALSE(registry.OpenKey("SOFTWARE\\Locked").ok());
  EXPECT_TRUE(registry.HasKey("SOFTWARE\\LOCKED"));
}

}  // namespace
}  // namespace brim::platform
