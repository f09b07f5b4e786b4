// The service dispatcher backend driven through the service manager: running before start-up
// work, pause and continue, interrogate, stop (reported stopped only once the stop's work is
// done, or at once when the service reports it early); and the error when started from a
// console.
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32/win32_backends.h"
#include "tests/win32/check.h"

using brim::platform::win32::Utf8;
using brim::platform::win32::Wide;

namespace {

DWORD WaitForState(SC_HANDLE service, DWORD wanted) {
  SERVICE_STATUS status{};
  for (int i = 0; i < 600; ++i) {  // up to 30 s: a fresh Wine prefix starts slowly
    if (!::QueryServiceStatus(service, &status)) return 0;
    if (status.dwCurrentState == wanted) return wanted;
    ::Sleep(50);
  }
  return status.dwCurrentState;
}

std::string ReadJournal(const std::wstring& path) {
  std::ifstream in(Utf8(path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The journal once it holds `last` (bounded: the process writes its last lines after the
// manager has seen it stop; up to 30 s, as a loaded machine's Wine can take more than 10).
std::string JournalWith(const std::wstring& path, const std::string& last) {
  std::string text = ReadJournal(path);
  for (int i = 0; i < 600 && text.find(last) == std::string::npos; ++i) {
    ::Sleep(50);
    text = ReadJournal(path);
  }
  return text;
}

// Registers the probe service for `binary` (a command line), replacing an older registration.
SC_HANDLE CreateProbe(SC_HANDLE manager, const std::wstring& binary) {
  SC_HANDLE old = ::OpenServiceW(manager, L"BrimDispatcherProbe", SERVICE_ALL_ACCESS);
  if (old != nullptr) {
    ::DeleteService(old);
    ::CloseServiceHandle(old);
  }
  return ::CreateServiceW(manager, L"BrimDispatcherProbe", L"BrimDispatcherProbe",
                          SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr, nullptr,
                          nullptr);
}

// One stop of the probe started in `mode`: the journal when the manager first sees it stopped,
// and once the process has written its last line.
struct StopSeen {
  std::string at_stopped;
  std::string at_end;
};

StopSeen StopInMode(SC_HANDLE manager, const std::wstring& program, const std::wstring& journal,
                    const std::wstring& mode, const std::string& last) {
  ::DeleteFileW(journal.c_str());
  SC_HANDLE service = CreateProbe(
      manager, L"\"" + program + L"\" \"" + journal + L"\" BrimDispatcherProbe " + mode);
  CHECK(service != nullptr);
  if (service == nullptr) return {};
  CHECK(::StartServiceW(service, 0, nullptr));
  CHECK_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  // Running is reported before the start function runs: a stop sent at once may overtake it.
  (void)JournalWith(journal, "start\n");
  SERVICE_STATUS status{};
  CHECK(::ControlService(service, SERVICE_CONTROL_STOP, &status));
  StopSeen seen;
  CHECK_EQ(WaitForState(service, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  seen.at_stopped = ReadJournal(journal);
  seen.at_end = JournalWith(journal, last);
  CHECK(::DeleteService(service));
  ::CloseServiceHandle(service);
  return seen;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: service_test <test_service.exe>\n");
    return 2;
  }
  // From a console the dispatcher cannot connect to the manager and says so.
  {
    brim::platform::win32::Win32ServiceDispatcher dispatcher;
    bool started = false;
    auto status = dispatcher.Run(
        "Console", [&] { started = true; }, [] {});
    CHECK(!status.ok());
    CHECK(!started);
  }

  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  // Wine reuses process ids soon: the time keeps a late writer of an earlier run out.
  const std::wstring journal = std::wstring(temp) + L"brim-service-" +
                               std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(::GetTickCount64()) + L".txt";
  ::DeleteFileW(journal.c_str());

  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  CHECK(manager != nullptr);
  if (manager == nullptr) return brim::wintest::Finish("service");
  // A Linux path handed over by the test runner is reached through Wine's Z: drive.
  std::wstring program = argv[1];
  if (!program.empty() && program[0] == L'/') {
    for (auto& c : program) c = c == L'/' ? L'\\' : c;
    program = L"Z:" + program;
  }
  const std::wstring binary = L"\"" + program + L"\" \"" + journal + L"\"";
  SC_HANDLE service =
      ::CreateServiceW(manager, L"BrimDispatcherProbe", L"BrimDispatcherProbe", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr && ::GetLastError() == ERROR_SERVICE_EXISTS) {
    service = ::OpenServiceW(manager, L"BrimDispatcherProbe", SERVICE_ALL_ACCESS);
  }
  CHECK(service != nullptr);
  if (service == nullptr) return brim::wintest::Finish("service");

  if (!::StartServiceW(service, 0, nullptr)) {
    brim::wintest::Fail(__FILE__, __LINE__, "StartServiceW: " + std::to_string(::GetLastError()));
  }
  CHECK_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  SERVICE_STATUS status{};
  CHECK(::QueryServiceStatus(service, &status));
  const DWORD accepted =
      SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE;
  CHECK_EQ(status.dwControlsAccepted & accepted, accepted);

  CHECK(::ControlService(service, SERVICE_CONTROL_PAUSE, &status));
  CHECK_EQ(WaitForState(service, SERVICE_PAUSED), static_cast<DWORD>(SERVICE_PAUSED));
  CHECK(::ControlService(service, SERVICE_CONTROL_CONTINUE, &status));
  CHECK_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
  CHECK(::ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
  CHECK_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  (void)JournalWith(journal, "start\n");
  CHECK(::ControlService(service, SERVICE_CONTROL_STOP, &status));
  CHECK_EQ(WaitForState(service, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
  // Give the process a moment to write its last line after the dispatcher returns.
  std::string text;
  for (int i = 0; i < 40 && text.find("returned") == std::string::npos; ++i) {
    ::Sleep(50);
    text = ReadJournal(journal);
  }
  // Started by the service manager, it knows it is a service (not a console start).
  CHECK_EQ(text, std::string("service\nstart\nstop\nreturned\n"));

  CHECK(::DeleteService(service));
  ::CloseServiceHandle(service);

  // The manager hears of the stop only once the stop's work is done.
  const StopSeen slow = StopInMode(manager, program, journal, L"slow", "returned");
  CHECK_EQ(slow.at_stopped.find("stop done") != std::string::npos, true);
  CHECK_EQ(slow.at_end, std::string("service\nstart\nstop\nstop done\nreturned\n"));
  if (slow.at_end != "service\nstart\nstop\nstop done\nreturned\n") {
    std::fprintf(stderr, "slow stop, journal at its end:\n%s", slow.at_end.c_str());
  }
  // A service that reports stopped itself is seen stopped while its stop still works.
  const StopSeen early = StopInMode(manager, program, journal, L"report-early", "reported");
  CHECK_EQ(early.at_stopped.find("stop done"), std::string::npos);
  // Once stopped is reported the dispatcher returns: "returned" may come before "reported".
  const bool early_ok = early.at_end.rfind("service\nstart\nstop\n", 0) == 0 &&
                        early.at_end.find("reported\n") != std::string::npos &&
                        early.at_end.find("stop done") == std::string::npos;
  CHECK(early_ok);
  if (!early_ok) {
    std::fprintf(stderr, "early report, journal at its end:\n%s", early.at_end.c_str());
  }

  ::CloseServiceHandle(manager);
  ::DeleteFileW(journal.c_str());
  return brim::wintest::Finish("service");
}
