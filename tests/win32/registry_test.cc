// The Windows registry backend against the system's registry.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/win32_backends.h"
#include "tests/win32/check.h"

using brim::platform::RegistryValueType;
using brim::platform::win32::Win32Registry;

int main() {
  Win32Registry registry;
  const std::string root = "SOFTWARE\\BrimRegistryTest" + std::to_string(::GetCurrentProcessId());
  const std::string key_path = root + "\\Dnscache\\brim_nrpt_1";

  {
    auto key = registry.CreateKey(key_path);  // parents created too
    CHECK(key.ok());
    if (!key.ok()) return brim::wintest::Finish("registry");
    CHECK((*key)->SetString("Comment", "名称 with blanks").ok());
    CHECK((*key)->SetMultiString("Name", {".app.example", "中文.example"}).ok());
    CHECK((*key)->SetDword("ConfigOptions", 8).ok());
    CHECK((*key)->SetDword("Version", 0xffffffffu).ok());
    CHECK(!(*key)->SetMultiString("Bad", {"a", ""}).ok());
  }
  {
    auto key = registry.OpenKey(key_path);
    CHECK(key.ok());
    if (!key.ok()) return brim::wintest::Finish("registry");
    auto comment = (*key)->GetValue("comment");  // value names without regard to case
    CHECK(comment.ok() && comment->type == RegistryValueType::kString &&
          comment->text == "名称 with blanks");
    auto name = (*key)->GetValue("Name");
    CHECK(name.ok() && name->type == RegistryValueType::kMultiString &&
          name->strings == std::vector<std::string>{".app.example", "中文.example"});
    auto options = (*key)->GetValue("ConfigOptions");
    CHECK(options.ok() && options->type == RegistryValueType::kDword && options->dword == 8u);
    auto version = (*key)->GetValue("Version");
    CHECK(version.ok() && version->dword == 0xffffffffu);
    auto values = (*key)->ValueNames();
    CHECK(values.ok() && values->size() == 4u);
    auto missing = (*key)->GetValue("Nope");
    CHECK(!missing.ok() && missing.error().code == brim::kNotFound);
    CHECK((*key)->DeleteValue("Version").ok());
    CHECK(!(*key)->GetValue("Version").ok());
  }
  CHECK(registry.CreateKey(root + "\\Dnscache\\other").ok());
  {
    auto parent = registry.OpenKey(root + "\\DNSCACHE");  // key names without regard to case
    CHECK(parent.ok());
    auto names = parent.ok() ? (*parent)->SubKeyNames() : brim::MakeError("not opened");
    CHECK(names.ok());
    std::vector<std::string> sorted = names.value_or({});
    std::sort(sorted.begin(), sorted.end());
    CHECK_EQ(sorted, (std::vector<std::string>{"brim_nrpt_1", "other"}));
  }
  CHECK_EQ(registry.GetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName")
               .value_or("")
               .empty(),
           false);

  CHECK(registry.DeleteTree(key_path).ok());
  auto gone = registry.OpenKey(key_path);
  CHECK(!gone.ok() && gone.error().code == brim::kNotFound);
  CHECK(registry.OpenKey(root + "\\Dnscache\\other").ok());  // a sibling stays
  auto again = registry.DeleteTree(key_path);
  CHECK(!again.ok() && again.error().code == brim::kNotFound);
  CHECK(registry.DeleteTree(root).ok());
  auto root_gone = registry.OpenKey(root);
  CHECK(!root_gone.ok() && root_gone.error().code == brim::kNotFound);
  CHECK(!root_gone.ok() && root_gone.error().message.find("HKLM\\" + root) != std::string::npos);
  return brim::wintest::Finish("registry");
}
