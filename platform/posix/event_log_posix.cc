// The event log on the Linux host: syslog(3).
#include <syslog.h>

#include <string>

#include "platform/posix/posix_backends.h"

namespace brim::platform::posix {

// The syslog connection belongs to the whole process, so it is closed only if this object opened
// it.
PosixEventLog::~PosixEventLog() {
  std::lock_guard lock(mutex_);
  if (current_ != nullptr) ::closelog();
}

Status PosixEventLog::Report(std::string_view source, EventKind kind, std::string_view message) {
  if (source.empty()) return MakeError("event log: no source name");
  int priority = 0;
  switch (kind) {
    case EventKind::kInfo:
      priority = LOG_INFO;
      break;
    case EventKind::kWarning:
      priority = LOG_WARNING;
      break;
    case EventKind::kError:
      priority = LOG_ERR;
      break;
    default:
      return MakeError("event log: unknown kind " + std::to_string(static_cast<int>(kind)));
  }
  // A string_view need not end in a NUL, which "%s" relies on.
  const std::string text(message);
  // Held across openlog and syslog, so no other thread's Report can switch the source in between.
  std::lock_guard lock(mutex_);
  if (current_ == nullptr || *current_ != source) {
    // Set nodes never move, so the pointer given to openlog stays valid as more sources are added.
    current_ = &*idents_.emplace(source).first;
    ::openlog(current_->c_str(), LOG_PID, LOG_DAEMON);
  }
  // The message is data, never a format.
  ::syslog(priority, "%s", text.c_str());
  return Ok();
}

}  // namespace brim::platform::posix
