/*
 * Writes one-string events to the event log of the local machine. A source name is registered on
 * its first report, and its handle stays in a map for later reports until the destructor gives all
 * handles back. One mutex covers both the map and the write, so reports from several threads go
 * out one after another.
 */
#include <windows.h>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

// No message file is registered for our sources: the viewer shows the event's one string.
constexpr DWORD kEventId = 1;

}  // namespace

Win32EventLog::~Win32EventLog() {
  std::lock_guard lock(mutex_);
  for (auto& [name, handle] : sources_) ::DeregisterEventSource(static_cast<HANDLE>(handle));
  sources_.clear();
}

Status Win32EventLog::Report(std::string_view source, EventKind kind, std::string_view message) {
  if (source.empty()) return MakeError("event log: no source name");
  WORD type = 0;
  switch (kind) {
    case EventKind::kInfo:
      type = EVENTLOG_INFORMATION_TYPE;
      break;
    case EventKind::kWarning:
      type = EVENTLOG_WARNING_TYPE;
      break;
    case EventKind::kError:
      type = EVENTLOG_ERROR_TYPE;
      break;
    default:
      return MakeError("event log: unknown kind " + std::to_string(static_cast<int>(kind)));
  }
  const std::wstring text = Wide(message);
  std::lock_guard lock(mutex_);
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    // A failed registration is not stored, so the next report under this name tries again.
    HANDLE handle = ::RegisterEventSourceW(nullptr, Wide(source).c_str());
    if (handle == nullptr) {
      return SystemError("register event source " + std::string(source), ::GetLastError());
    }
    // The map keeps its own copy of the name, since the caller's view may not outlive this call.
    it = sources_.emplace(std::string(source), handle).first;
  }
  LPCWSTR strings[] = {text.c_str()};
  if (!::ReportEventW(static_cast<HANDLE>(it->second), type, 0, kEventId, nullptr, 1, 0, strings,
                      nullptr)) {
    return SystemError("report event", ::GetLastError());
  }
  return Ok();
}

}  // namespace brim::platform::win32
