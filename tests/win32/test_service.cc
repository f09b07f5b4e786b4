// A service for the dispatcher and installer tests: records how it sees its session ("service" or
// "console"), its start and its stop in the file named by its first argument; the second, when
// given, is its service name; the third its stop: "slow" (the stop's work takes a second),
// "report-early" (it reports stopped at once, then works on for seconds, as the last resort of an
// overrunning stop does before the exit).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32/win32_backends.h"

namespace {

std::wstring g_journal;

void Note(const char* what) {
  FILE* file = ::_wfopen(g_journal.c_str(), L"ab");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", what);
  std::fclose(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  g_journal = argv[1];
  auto interactive = brim::platform::win32::Win32SystemInfo().IsInteractiveSession();
  Note(!interactive.ok() ? "session unknown" : *interactive ? "console" : "service");
  brim::platform::win32::Win32ServiceDispatcher dispatcher;
  const std::string name =
      argc >= 3 ? brim::platform::win32::Utf8(argv[2]) : std::string("BrimDispatcherProbe");
  const std::wstring mode = argc >= 4 ? argv[3] : L"";
  auto status = dispatcher.Run(
      name, [] { Note("start"); },
      [&dispatcher, &mode] {
        Note("stop");
        if (mode == L"slow") {
          ::Sleep(1000);
          Note("stop done");
        } else if (mode == L"report-early") {
          dispatcher.ReportStopped();
          Note("reported");
          ::Sleep(5000);
          Note("stop done");
        }
      });
  if (!status.ok()) {
    Note(("dispatcher error: " + status.message()).c_str());
    return 1;
  }
  Note("returned");
  return 0;
}
