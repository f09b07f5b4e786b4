// Single-instance seam: a lock by name for the whole machine (on the Linux host: for its host
// root), held by one holder at a time and let go when the holder ends, also when its process
// dies. The service takes one at start so that a second instance refuses to run beside it.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"

namespace brim::platform {

// The error code of an Acquire refused because another holder has the lock.
inline constexpr int kLockHeld = -1;

// A held lock; destroying it lets go. Children started while it is held do not hold it.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

class InstanceLocks {
 public:
  virtual ~InstanceLocks() = default;
  // Takes the lock `name` without waiting. Refused with kLockHeld (the message says who holds it
  // where the system tells) while another holder, of this process or another, has it. Names are
  // letters, digits, '.', '_' and '-' only; other names and system failures are other errors.
  virtual Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& name) = 0;
};

// Whether `name` may name a lock.
inline bool ValidLockName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return name != "." && name != "..";
}

}  // namespace brim::platform
