// Wintun adapter library seam: creating a Wintun adapter makes the operating system install the
// driver the library carries, so creating one and closing it again installs the driver.
#pragma once

#include <string>

#include "platform/result.h"

namespace brim::platform {

class WintunLibrary {
 public:
  virtual ~WintunLibrary() = default;
  // Loads the library file at `dll_path` (a full path, never searched for), creates an adapter
  // named `adapter_name` with no requested GUID, the library's default tunnel type and the
  // system's default MTU, closes it again and unloads the library. The error names the step
  // that failed and the system's reason.
  virtual Status InstallDriver(const std::string& dll_path, const std::string& adapter_name) = 0;
};

}  // namespace brim::platform
