// System information seam.
#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace brim::platform {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual Result<std::string> HostName() = 0;
  virtual std::string TempDir() = 0;              // %TEMP% / host-root tmp
  virtual Result<std::string> SystemDrive() = 0;  // "C:" / host-root drive folder
  virtual std::optional<std::string> GetEnv(const std::string& name) = 0;
  virtual Result<std::string> WorkingDir() = 0;
  virtual int ProcessId() = 0;
  virtual std::string ExecutableDir() = 0;
  // Whether this process runs in an interactive session (console start) rather than as a service.
  virtual Result<bool> IsInteractiveSession() = 0;
  virtual std::string PathSeparator() = 0;  // "\\" on Windows, "/" on the Linux host
};

}  // namespace brim::platform
