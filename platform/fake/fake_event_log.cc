/*
 * Checks each report, then stores it in arrival order; one mutex guards the entries and the
 * failure setting, and readers get a copy.
 */
#include "platform/fake/fake_event_log.h"

#include <string>

namespace brim::platform::fake {

void FakeEventLog::SetFailure(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<EventEntry> FakeEventLog::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

Status FakeEventLog::Report(std::string_view source, EventKind kind, std::string_view message) {
  if (source.empty()) return MakeError("event log: no source name");
  if (kind != EventKind::kInfo && kind != EventKind::kWarning && kind != EventKind::kError) {
    return MakeError("event log: unknown kind " + std::to_string(static_cast<int>(kind)));
  }
  std::lock_guard lock(mutex_);
  // The argument checks come first, so a bad source or kind gives its own error even while a
  // failure is set.
  if (failure_) return *failure_;
  entries_.push_back({std::string(source), kind, std::string(message)});
  return Ok();
}

}  // namespace brim::platform::fake
