// An event log in memory: keeps every entry reported, and can be made to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace brim::platform::fake {

struct EventEntry {
  std::string source;
  EventKind kind = EventKind::kInfo;
  std::string message;
  bool operator==(const EventEntry&) const = default;
};

class FakeEventLog final : public EventLog {
 public:
  // While set, Report fails with `error` and keeps nothing.
  void SetFailure(std::optional<Error> error);
  std::vector<EventEntry> Entries() const;

  Status Report(std::string_view source, EventKind kind, std::string_view message) override;

 private:
  mutable std::mutex mutex_;
  std::optional<Error> failure_;
  std::vector<EventEntry> entries_;
};

}  // namespace brim::platform::fake
