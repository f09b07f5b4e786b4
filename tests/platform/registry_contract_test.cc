// The registry contract, checked against the in-memory fake and this build's backend (the
// directory tree here, the system's registry on Windows).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_envs.h"
#include "platform/fake/fake_registry.h"

namespace brim::platform {
namespace {

using ::testing::ElementsAre;

// Runs one set of registry rules against two backends by way of an environment that supplies a
// registry, a root prefix and a flag for what multi-string values can hold. The typed fixture puts
// the root in front of each path, so the tests name keys as if they owned the whole registry.
// Tests write through a key handle and then read back through a second handle or a helper, which
// shows that the data reached the registry and not just the handle. The last test uses the fake
// directly, for its injected failures and its operation log.
struct FakeEnv {
  fake::FakeRegistry registry;
  std::string root;
  // False for a backend whose multi-string format cannot hold an empty item; the round trip then
  // leaves that item out and expects a refusal instead.
  static constexpr bool kMultiStringHoldsEmptyItems = true;
};

template <typename Env>
class RegistryContract : public ::testing::Test {
 protected:
  Env env_;
  // Returning the base type keeps the tests to the interface, whichever backend is behind it.
  Registry& registry() { return env_.registry; }
  // Paths of a test are relative to the environment's root key.
  std::string At(const std::string& path) const { return env_.root + path; }
  // A failure is recorded without ending the test, because fatal assertions cannot be used in a
  // function that returns a value. Callers get nullptr and must check it before using the key.
  std::unique_ptr<RegistryKey> Create(const std::string& path) {
    auto key = registry().CreateKey(At(path));
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.message());
    return key.ok() ? std::move(*key) : nullptr;
  }
  // The result is handed on unchecked, since many tests expect the open to fail and look at its
  // code.
  Result<std::unique_ptr<RegistryKey>> Open(const std::string& path) {
    return registry().OpenKey(At(path));
  }
  Status DeleteTree(const std::string& path) { return registry().DeleteTree(At(path)); }
  Result<std::string> GetString(const std::string& path, const std::string& name) {
    return registry().GetString(At(path), name);
  }
};

using Backends = ::testing::Types<FakeEnv, HostRegistryEnv>;
TYPED_TEST_SUITE(RegistryContract, Backends);

// Creating a key four levels down must also make the levels above it, and Path() must give back
// the full path with the root in front.
TYPED_TEST(RegistryContract, OpenMissingKeyIsNotFoundAndCreateMakesParents) {
  auto missing = this->Open("SOFTWARE\\BrimTest\\Deep\\Key");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, kNotFound);

  auto key = this->Create("SOFTWARE\\BrimTest\\Deep\\Key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Path(), this->At("SOFTWARE\\BrimTest\\Deep\\Key"));
  EXPECT_TRUE(this->Open("SOFTWARE\\BrimTest\\Deep").ok());
  EXPECT_TRUE(this->Open("SOFTWARE\\BrimTest\\Deep\\Key").ok());
  // Creating an existing key opens it and keeps its values.
  ASSERT_TRUE(key->SetDword("Kept", 7).ok());
  // The second Create() returns a separate handle, so finding 7 through it shows that the existing
  // key was opened and not replaced by an empty one.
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

  auto reopened = this->Open("software\\BRIMTEST\\mixedcase");
  ASSERT_TRUE(reopened.ok());
  auto value = (*reopened)->GetValue("PRODUCTNAME");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->text, "first");

  // Writing under another spelling replaces the value instead of adding a second one.
  ASSERT_TRUE((*reopened)->SetString("productname", "second").ok());
  // The content is now second, but the name keeps the spelling of its first write.
  EXPECT_THAT(*(*reopened)->ValueNames(), ElementsAre("ProductName"));
  EXPECT_EQ(*this->GetString("SOFTWARE\\BrimTest\\MixedCase", "ProductName"), "second");

  // Creating the key under another spelling opens the existing one.
  ASSERT_NE(this->Create("Software\\brimtest\\MIXEDCASE\\Child"), nullptr);
  auto parent = this->Open("SOFTWARE\\BrimTest");
  ASSERT_TRUE(parent.ok());
  // Exactly one subkey may be listed: a backend that compared names by case would show a second
  // one for MIXEDCASE.
  EXPECT_THAT(*(*parent)->SubKeyNames(), ElementsAre("MixedCase"));
  auto mixed = this->Open("SOFTWARE\\BrimTest\\MixedCase");
  EXPECT_THAT(*(*mixed)->SubKeyNames(), ElementsAre("Child"));
}

// All values are written before any is read, so two names that ended up in the same place would
// show as a wrong value or a missing name.
TYPED_TEST(RegistryContract, ValuesOfEveryTypeRoundTrip) {
  auto key = this->Create(
      "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\brim_nrpt1");
  ASSERT_NE(key, nullptr);
  struct Case {
    std::string name;
    RegistryValue value;
  };
  // Each builder fills the type and one content field and leaves the others at their defaults. The
  // comparison of all fields below therefore also catches content read back into the wrong one.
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
  // The cases sit at the edges: line feeds and quotes, an empty text, a list with no strings, the
  // smallest and largest 32-bit numbers, the unnamed default value, and names with path separators
  // or escape signs.
  const std::vector<Case> cases = {
      {"Comment", text("中文 text with\nline feed and \"quotes\"")},
      {"Empty", text("")},
      {"Name", multi(TypeParam::kMultiStringHoldsEmptyItems
                         ? std::vector<std::string>{".corp.example.com", "a b", "", "last"}
                         : std::vector<std::string>{".corp.example.com", "a b", "last"})},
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
    // The setter is chosen by the type of the case; what is neither a string nor a multi-string
    // goes to SetDword().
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
  // The contract promises no order for the names, so only the set is compared.
  EXPECT_THAT(*listed, ::testing::UnorderedElementsAreArray(names));

  // The length is passed because a plain literal would end at the zero byte and give just "a".
  // Zero bytes separate the items of a multi-string, so one inside an item has to be refused.
  EXPECT_FALSE(key->SetMultiString("Bad", {std::string("a\0b", 3)}).ok());
  if (!TypeParam::kMultiStringHoldsEmptyItems) {
    // The system's list ends at its first empty string: one inside is refused, not cut short.
    EXPECT_FALSE(key->SetMultiString("CutShort", {"a", "", "b"}).ok());
    // A refused write must leave nothing behind, not even a shortened list.
    EXPECT_EQ(key->GetValue("CutShort").error().code, kNotFound);
  }
}

// These names mean something to a file system or to an escaping scheme, and a directory-based
// backend must still treat them as plain names: .. may not climb to the parent, a/b may not become
// two levels, and %2F may not come back as a slash.
TYPED_TEST(RegistryContract, OddKeyNamesStayKeyNames) {
  const std::vector<std::string> names = {"..", ".", "a/b", "%2F", "@at", "{0A1B-GUID}", "名字"};
  for (const auto& name : names) {
    SCOPED_TRACE("key " + name);
    auto key = this->Create("SOFTWARE\\BrimTest\\Odd\\" + name);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->SetString("Mark", name).ok());
  }
  auto parent = this->Open("SOFTWARE\\BrimTest\\Odd");
  ASSERT_TRUE(parent.ok());
  EXPECT_THAT(*(*parent)->SubKeyNames(), ::testing::UnorderedElementsAreArray(names));
  // The parent got subkeys but no values, so anything listed here would be a subkey mistaken for a
  // value.
  EXPECT_THAT(*(*parent)->ValueNames(), ::testing::IsEmpty());
  for (const auto& name : names) {
    // Every key holds its own name as its value, so two names sharing one key would be noticed.
    EXPECT_EQ(*this->GetString("SOFTWARE\\BrimTest\\Odd\\" + name, "Mark"), name);
  }
}

// Reading and deleting a missing value both give kNotFound, and so does the helper when the key
// itself is missing; callers need only one check for all three.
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
  // Deletion follows the same rule as lookup: GONE removes the value written as Gone.
  ASSERT_TRUE(key->DeleteValue("GONE").ok());
  auto gone = key->GetValue("Gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, kNotFound);
  auto via_helper = this->GetString("SOFTWARE\\NoSuchKey", "Gone");
  ASSERT_FALSE(via_helper.ok());
  EXPECT_EQ(via_helper.error().code, kNotFound);
}

TYPED_TEST(RegistryContract, DeleteTreeRemovesTheKeyAndEverythingBelow) {
  const std::string base =
      "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
  // Creating Sub also makes brim_nrpt_a, which is the key deleted later. This handle points below
  // the deleted key, and held points at the key itself.
  auto rule = this->Create(base + "\\brim_nrpt_a\\Sub");
  ASSERT_NE(rule, nullptr);
  ASSERT_TRUE(rule->SetDword("Version", 2).ok());
  // The sibling shows that deletion stays within the named key.
  auto sibling = this->Create(base + "\\other");
  ASSERT_NE(sibling, nullptr);
  auto held = this->Open(base + "\\brim_nrpt_a");
  ASSERT_TRUE(held.ok());

  ASSERT_TRUE(this->DeleteTree(base + "\\BRIM_NRPT_A").ok());
  EXPECT_EQ(this->Open(base + "\\brim_nrpt_a").error().code, kNotFound);
  EXPECT_EQ(this->Open(base + "\\brim_nrpt_a\\Sub").error().code, kNotFound);
  EXPECT_TRUE(this->Open(base + "\\other").ok());
  auto listing = this->Open(base);
  EXPECT_THAT(*(*listing)->SubKeyNames(), ElementsAre("other"));

  // A key opened before its deletion reports it.
  EXPECT_EQ((*held)->GetValue("Version").error().code, kNotFound);
  // Writing through a stale handle must fail and may not bring the deleted key back.
  EXPECT_EQ(rule->SetDword("Version", 3).error().code, kNotFound);

  auto again = this->DeleteTree(base + "\\brim_nrpt_a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, kNotFound);
  EXPECT_FALSE(this->registry().DeleteTree("").ok());  // never the hive
  EXPECT_TRUE(this->Open("SYSTEM").ok());
}

// Close() ends the handle and not the key: reads and writes through it fail, while the stored
// value is still 1 for anyone who opens the key again.
TYPED_TEST(RegistryContract, ClosedKeyRefusesWork) {
  auto key = this->Create("SOFTWARE\\BrimTest");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->SetString("A", "1").ok());
  key->Close();
  EXPECT_FALSE(key->GetValue("A").ok());
  EXPECT_FALSE(key->SetString("A", "2").ok());
  EXPECT_EQ(*this->GetString("SOFTWARE\\BrimTest", "A"), "1");
}

// ---- the fake only ----

TEST(FakeRegistryTest, InjectedFailuresAndRecordedOperations) {
  fake::FakeRegistry registry;
  // The failure is bound to one operation on one key, so CreateKey and SetString on the same key
  // still work.
  registry.FailOperation("SetDword", "SOFTWARE\\Locked", MakeError("access denied", 5));
  auto key = registry.CreateKey("SOFTWARE\\Locked");
  ASSERT_TRUE(key.ok());
  auto denied = (*key)->SetDword("X", 1);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().code, 5);
  // The denied write left no value behind.
  EXPECT_FALSE(registry.Value("SOFTWARE\\Locked", "X").has_value());
  ASSERT_TRUE((*key)->SetString("Y", "y").ok());
  EXPECT_EQ(registry.Value("software\\locked", "y")->text, "y");

  registry.ClearFailures();
  ASSERT_TRUE((*key)->SetDword("X", 1).ok());
  // The refused SetDword is in the log too, hence its two entries. Reads through Value() and calls
  // that set or clear failures are not logged.
  EXPECT_THAT(registry.Operations(),
              ElementsAre("CreateKey SOFTWARE\\Locked", "SetDword SOFTWARE\\Locked X",
                          "SetString SOFTWARE\\Locked Y", "SetDword SOFTWARE\\Locked X"));
  // A failure set without a path also hits this key. HasKey() below still answers, because it
  // looks at the stored data and not at the injected failure.
  registry.FailOperation("OpenKey", "", MakeError("registry unavailable"));
  EXPECT_FALSE(registry.OpenKey("SOFTWARE\\Locked").ok());
  EXPECT_TRUE(registry.HasKey("SOFTWARE\\LOCKED"));
}

}  // namespace
}  // namespace brim::platform
