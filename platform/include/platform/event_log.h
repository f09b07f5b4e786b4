// Event log seam: short notes for the machine's administrators, under a source name (the
// Windows event log on Windows, syslog on the Linux host).
#pragma once

#include <string_view>

#include "platform/result.h"

namespace brim::platform {

enum class EventKind { kInfo, kWarning, kError };

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Writes one entry of `kind` under `source`. An empty source or an unknown kind is an error.
  virtual Status Report(std::string_view source, EventKind kind, std::string_view message) = 0;
};

}  // namespace brim::platform
