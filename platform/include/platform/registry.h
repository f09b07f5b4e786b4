// Registry seam: keys under HKEY_LOCAL_MACHINE, addressed by backslash paths without the hive
// ("SOFTWARE\\Microsoft\\Cryptography"). Key names match without regard to case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace brim::platform {

// The names of a backslash key path; empty names (doubled or edge separators) are dropped.
inline std::vector<std::string> SplitKeyPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

enum class RegistryValueType { kString, kExpandString, kMultiString, kDword };

struct RegistryValue {
  RegistryValueType type = RegistryValueType::kString;
  std::string text;                  // kString, kExpandString
  std::vector<std::string> strings;  // kMultiString
  uint32_t dword = 0;                // kDword
};

// An open key. Closing (or destroying) it releases the handle; the key itself stays.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual const std::string& Path() const = 0;
  virtual Result<RegistryValue> GetValue(const std::string& name) = 0;
  virtual Status SetString(const std::string& name, const std::string& value) = 0;
  virtual Status SetMultiString(const std::string& name, const std::vector<std::string>& value) = 0;
  virtual Status SetDword(const std::string& name, uint32_t value) = 0;
  virtual Status DeleteValue(const std::string& name) = 0;
  virtual Result<std::vector<std::string>> SubKeyNames() = 0;
  virtual Result<std::vector<std::string>> ValueNames() = 0;
  virtual void Close() = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key; error code kNotFound when it does not exist.
  virtual Result<std::unique_ptr<RegistryKey>> OpenKey(const std::string& path) = 0;
  // Opens the key, creating it and any missing parents.
  virtual Result<std::unique_ptr<RegistryKey>> CreateKey(const std::string& path) = 0;
  // Deletes a key and everything below it; kNotFound when absent.
  virtual Status DeleteTree(const std::string& path) = 0;

  // Convenience reads used all over the system.
  Result<std::string> GetString(const std::string& path, const std::string& name) {
    auto key = OpenKey(path);
    if (!key) return key.error();
    auto value = (*key)->GetValue(name);
    if (!value) return value.error();
    return value->text;
  }
};

}  // namespace brim::platform
