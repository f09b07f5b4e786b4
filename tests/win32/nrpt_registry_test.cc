// The registry work of name-resolution rules, on the system's own registry: rule keys named after
// application names (dots, a leading dot for a wildcard), their multi-string, DWORD and string
// values, a listing that tells ours from a foreign rule, removing ours one by one while the
// foreign rule and its sub-key stay, and a policy key that cannot be removed while it has
// sub-keys unless the whole tree goes. The rules' own logic is tested on Linux against the fake
// and host-root registries; this holds the Win32 backend to what that logic relies on.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/win32_backends.h"
#include "tests/win32/check.h"

using brim::platform::RegistryValueType;
using brim::platform::win32::Win32Registry;

namespace {

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

int main() {
  Win32Registry registry;
  const std::string root = "SOFTWARE\\BrimNrptTest" + std::to_string(::GetCurrentProcessId());
  const std::string policy = root + "\\DnsPolicyConfig";
  const std::vector<std::string> ours = {"brim_nrptapp.brim.test", "brim_nrpt.corp.brim.test"};

  // Preparation: one key per application name with its values; a foreign rule beside them.
  for (const auto& name : ours) {
    auto key = registry.CreateKey(policy + "\\" + name);
    CHECK(key.ok());
    if (!key.ok()) continue;
    const std::string rule = name.substr(std::string("brim_nrpt").size());
    CHECK((*key)->SetDword("ConfigOptions", 8).ok());
    CHECK((*key)->SetString("IPSECCARestriction", "").ok());
    CHECK((*key)->SetMultiString("Name", {rule}).ok());
    CHECK((*key)->SetDword("Version", 2).ok());
    CHECK((*key)->SetString("GenericDNSServers", "198.19.0.1").ok());
    (*key)->Close();
  }
  CHECK(registry.CreateKey(policy + "\\{foreign-rule}\\Nested").ok());

  // Activation reads back what preparation wrote.
  auto rule = registry.OpenKey(policy + "\\brim_nrpt.corp.brim.test");
  CHECK(rule.ok());
  if (rule.ok()) {
    auto name = (*rule)->GetValue("Name");
    CHECK(name.ok() && name->type == RegistryValueType::kMultiString &&
          name->strings == std::vector<std::string>{".corp.brim.test"});
    auto version = (*rule)->GetValue("Version");
    CHECK(version.ok() && version->type == RegistryValueType::kDword && version->dword == 2);
    auto server = (*rule)->GetValue("GenericDNSServers");
    CHECK(server.ok() && server->text == "198.19.0.1");
  }

  // Removal: only our keys, found by listing.
  auto listed = registry.OpenKey(policy);
  CHECK(listed.ok());
  if (listed.ok()) {
    auto names = (*listed)->SubKeyNames();
    CHECK(names.ok() && names->size() == 3 && Contains(*names, "{foreign-rule}"));
    for (const auto& name : names.value_or(std::vector<std::string>{})) {
      if (name.rfind("brim_nrpt", 0) == 0) CHECK(registry.DeleteTree(policy + "\\" + name).ok());
    }
    auto left = (*listed)->SubKeyNames();
    CHECK(left.ok() && *left == std::vector<std::string>{"{foreign-rule}"});
  }
  CHECK(registry.OpenKey(policy + "\\{foreign-rule}\\Nested").ok());
  // A rule key that is already gone is reported as not found, which removal counts as done.
  auto again = registry.DeleteTree(policy + "\\brim_nrptapp.brim.test");
  CHECK(again.ok() || again.error().code == brim::kNotFound);

  CHECK(registry.DeleteTree(root).ok());
  CHECK(!registry.OpenKey(root).ok());
  return brim::wintest::Finish("nrpt registry");
}
