// A Wintun library in memory: records every installation asked for, fails like the real one when
// the library file is not there, and can be made to fail. A test can also hold installations open
// to see how callers overlap.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintun.h"

namespace brim::platform::fake {

struct WintunInstall {
  std::string dll_path;
  std::string adapter_name;
  bool operator==(const WintunInstall&) const = default;
};

class FakeWintunLibrary final : public WintunLibrary {
 public:
  // While set, InstallDriver fails with `error` (the call is still recorded).
  void SetFailure(std::optional<Error> error);
  // While held, InstallDriver waits inside the call until Release.
  void Hold();
  void Release();
  // Blocks until `count` calls are inside InstallDriver at once (false after `timeout_ms`).
  bool WaitForInside(int count, int timeout_ms);
  // The most calls that were ever inside InstallDriver at the same time.
  int MaxInside() const;
  std::vector<WintunInstall> Installs() const;
  // Whether a successful installation has happened (the driver is in place).
  bool DriverInstalled() const;

  Status InstallDriver(const std::string& dll_path, const std::string& adapter_name) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Error> failure_;
  bool held_ = false;
  int inside_ = 0;
  int max_inside_ = 0;
  bool installed_ = false;
  std::vector<WintunInstall> installs_;
};

}  // namespace brim::platform::fake
