// What only the system's registry answers: the keys every Windows machine has, and errors that
// name the hive. The registry contract itself runs in tests/platform against this backend too.
#include <windows.h>

#include <string>

#include "platform/win32/win32_backends.h"
#include "tests/win32/check.h"

using brim::platform::win32::Win32Registry;

int main() {
  Win32Registry registry;
  CHECK(!registry.GetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName")
             .value_or("")
             .empty());

  const std::string root = "SOFTWARE\\BrimRegistryTest" + std::to_string(::GetCurrentProcessId());
  CHECK(registry.CreateKey(root + "\\Child").ok());
  CHECK(registry.DeleteTree(root).ok());
  auto gone = registry.OpenKey(root);
  CHECK(!gone.ok() && gone.error().code == brim::kNotFound);
  CHECK(!gone.ok() && gone.error().message.find("HKLM\\" + root) != std::string::npos);
  return brim::wintest::Finish("registry");
}
