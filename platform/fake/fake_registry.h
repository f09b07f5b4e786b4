// An in-memory registry with the same rules as the real ones: key and value names match
// without regard to case and keep the case they were created with; a missing key or value is
// kNotFound. Tests can make operations fail and read back every change.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace brim::platform::fake {

class FakeRegistry final : public Registry {
 public:
  FakeRegistry();
  Result<std::unique_ptr<RegistryKey>> OpenKey(const std::string& path) override;
  Result<std::unique_ptr<RegistryKey>> CreateKey(const std::string& path) override;
  Status DeleteTree(const std::string& path) override;

  // Every call of the operation named `operation` ("OpenKey", "CreateKey", "DeleteTree",
  // "GetValue", "SetString", "SetMultiString", "SetDword", "DeleteValue", "SubKeyNames",
  // "ValueNames") on a key path equal to `path` (any case; empty: any path) fails with `error`.
  void FailOperation(const std::string& operation, const std::string& path, Error error);
  void ClearFailures();

  // Reading back, for assertions.
  bool HasKey(const std::string& path) const;
  std::optional<RegistryValue> Value(const std::string& path, const std::string& name) const;
  // "<operation> <key path>[ <value name>]" for every call, in order, failed ones too.
  std::vector<std::string> Operations() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brim::platform::fake
