// The event log backend: reports of every kind succeed under the source name; where the
// system keeps them (Windows does, Wine may not), the note is read back.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/win32_backends.h"
#include "tests/win32/check.h"

using brim::platform::EventKind;
using brim::platform::win32::Utf8;
using brim::platform::win32::Win32EventLog;

namespace {

constexpr wchar_t kSource[] = L"BrimClientCoreService";

struct Found {
  bool log_readable = false;  // the log gave back any record at all
  bool found = false;
  WORD type = 0;
};

// Looks for the newest record of our source whose one string is `text`.
Found FindNote(const std::string& text) {
  Found result;
  HANDLE log = ::OpenEventLogW(nullptr, L"Application");
  if (log == nullptr) return result;
  std::vector<BYTE> buffer(64 * 1024);
  for (int reads = 0; reads < 1000 && !result.found; ++reads) {
    DWORD got = 0;
    DWORD needed = 0;
    if (!::ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, &needed)) {
      if (::GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      break;
    }
    for (DWORD at = 0; at + sizeof(EVENTLOGRECORD) <= got;) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      if (record->Length == 0) break;
      result.log_readable = true;
      const auto* source =
          reinterpret_cast<const wchar_t*>(buffer.data() + at + sizeof(EVENTLOGRECORD));
      const auto* strings =
          reinterpret_cast<const wchar_t*>(buffer.data() + at + record->StringOffset);
      if (std::wstring(source) == kSource && record->NumStrings >= 1 && Utf8(strings) == text) {
        result.found = true;
        result.type = record->EventType;
        break;
      }
      at += record->Length;
    }
  }
  ::CloseEventLog(log);
  return result;
}

}  // namespace

int main() {
  Win32EventLog log;
  const std::string source = Utf8(kSource);
  const std::string note =
      "BrimClientCoreService started, probe " + std::to_string(::GetTickCount64());
  CHECK(log.Report(source, EventKind::kInfo, note).ok());
  CHECK(log.Report(source, EventKind::kWarning, "警告 note").ok());
  // Insertion markers and format directives are plain text.
  CHECK(log.Report(source, EventKind::kError, "100% %1 %s %n").ok());

  const Found found = FindNote(note);
  if (found.log_readable) {
    CHECK(found.found);
    CHECK_EQ(found.type, static_cast<WORD>(EVENTLOG_INFORMATION_TYPE));
  } else {
    std::printf("event_log: the Application log gives nothing back here; not read back\n");
  }
  return brim::wintest::Finish("event_log");
}
