#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

// The service's status, owned by its dispatcher, which outlives every thread that reports.
struct Win32ServiceDispatcher::State {
  std::wstring name;
  std::function<void()> start;
  std::function<void()> stop;
  std::mutex mutex;  // guards handle, status and stopped
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  bool stopped = false;  // stopped was reported: nothing is reported after it
  HANDLE stop_event = nullptr;
};

namespace {

using State = Win32ServiceDispatcher::State;

// The dispatcher serves one service per process; its callbacks, which get no context, reach the
// running dispatcher's state through this. Empty once Run has returned: a stop that overran and
// was reported stopped early (ReportStopped) may still be running, and reports nothing more.
std::atomic<State*> g_service{nullptr};

constexpr DWORD kAccepted =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE;
// The stop's work (the tunnel and the service's own stop) ends within seconds.
constexpr DWORD kStopWaitHintMs = 10000;

void ReportLocked(State& service, DWORD state, DWORD wait_hint) {
  if (service.handle == nullptr || service.stopped) return;
  SERVICE_STATUS& status = service.status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED)
          ? 0
          : kAccepted;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwWaitHint = wait_hint;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    ++status.dwCheckPoint;
  } else {
    status.dwCheckPoint = 0;
  }
  ::SetServiceStatus(service.handle, &status);
  if (state == SERVICE_STOPPED) service.stopped = true;
}

void Report(DWORD state, DWORD wait_hint = 0) {
  State* service = g_service.load();
  if (service == nullptr) return;
  std::lock_guard lock(service->mutex);
  ReportLocked(*service, state, wait_hint);
}

void Rereport() {
  State* service = g_service.load();
  if (service == nullptr) return;
  std::lock_guard lock(service->mutex);
  if (service->stopped) return;
  ::SetServiceStatus(service->handle, &service->status);
}

DWORD WINAPI Control(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING, kStopWaitHintMs);
      if (State* service = g_service.load()) ::SetEvent(service->stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
      Report(SERVICE_PAUSED);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      Report(SERVICE_RUNNING);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      Rereport();
      ::Sleep(100);
      Rereport();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// After the stop's work, a start still busy gets this long; the process is about to end.
constexpr DWORD kStartGraceMs = 500;

void WINAPI ServiceMain(DWORD /*argc*/, wchar_t** /*argv*/) {
  // Run is in StartServiceCtrlDispatcherW, which calls this: the state is set.
  State& service = *g_service.load();
  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(service.name.c_str(), &Control, nullptr);
  if (handle == nullptr) return;
  {
    std::lock_guard lock(service.mutex);
    service.handle = handle;
  }
  Report(SERVICE_START_PENDING, 3000);
  Report(SERVICE_RUNNING);
  // The manager sees the service running before any start-up work begins.
  HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread start_task([started, start = service.start] {
    if (start) start();
    ::SetEvent(started);
  });
  ::WaitForSingleObject(service.stop_event, INFINITE);
  // The stop's work is done before the manager hears that the service has stopped.
  if (service.stop) service.stop();
  if (::WaitForSingleObject(started, kStartGraceMs) == WAIT_OBJECT_0) {
    start_task.join();
    ::CloseHandle(started);
  } else {
    start_task.detach();  // it still sets the event, so the handle stays open
  }
  Report(SERVICE_STOPPED);
}

}  // namespace

Win32ServiceDispatcher::Win32ServiceDispatcher() : state_(std::make_unique<State>()) {}

Win32ServiceDispatcher::~Win32ServiceDispatcher() = default;

Status Win32ServiceDispatcher::Run(const std::string& service_name, std::function<void()> start,
                                   std::function<void()> stop) {
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return MakeError("service dispatcher already running");
  {
    std::lock_guard lock(state_->mutex);
    state_->name = Wide(service_name);
    state_->start = std::move(start);
    state_->stop = std::move(stop);
    state_->handle = nullptr;
    state_->status = SERVICE_STATUS{};
    state_->stopped = false;
    state_->stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  g_service = state_.get();
  SERVICE_TABLE_ENTRYW table[] = {{state_->name.data(), &ServiceMain}, {nullptr, nullptr}};
  Status result = Ok();
  if (!::StartServiceCtrlDispatcherW(table)) {
    result = SystemError("service dispatcher", ::GetLastError());
  }
  ::CloseHandle(state_->stop_event);
  g_service = nullptr;
  running = false;
  return result;
}

void Win32ServiceDispatcher::ReportStopped() {
  std::lock_guard lock(state_->mutex);
  ReportLocked(*state_, SERVICE_STOPPED, 0);
}

}  // namespace brim::platform::win32
