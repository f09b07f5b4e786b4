/*
 * Runs the process as a Windows service and turns the service manager's controls into calls of two
 * callbacks. Run fills a ServiceState, publishes it through g_service and blocks in the
 * dispatcher, which calls ServiceMain on another thread. ServiceMain reports running, launches the
 * start callback on its own thread and waits for stop_event, which Control sets on stop or
 * shutdown. It then calls the stop callback and reports stopped.
 */
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

// The dispatcher serves one service per process; its callbacks reach this state.
struct ServiceState {
  std::wstring name;
  std::function<void()> start;
  std::function<void()> stop;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mutex;  // guards status
  SERVICE_STATUS status{};
  HANDLE stop_event = nullptr;
};

// Set by Run before the dispatcher starts and cleared after it returns; the functions below use it
// without a null check.
ServiceState* g_service = nullptr;

constexpr DWORD kAccepted =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE;

void Report(DWORD state, DWORD wait_hint = 0) {
  std::lock_guard lock(g_service->mutex);
  SERVICE_STATUS& status = g_service->status;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Pending and stopped states accept none of these controls, so a pause cannot replace stop
  // pending while a stop is under way.
  status.dwControlsAccepted =
      (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED)
          ? 0
          : kAccepted;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwWaitHint = wait_hint;
  // A rising checkpoint tells the manager that a pending operation is making progress; settled
  // states report zero.
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    ++status.dwCheckPoint;
  } else {
    status.dwCheckPoint = 0;
  }
  ::SetServiceStatus(g_service->handle, &status);
}

// Sends the last status unchanged. Going through Report would raise the checkpoint in a pending
// state.
void Rereport() {
  std::lock_guard lock(g_service->mutex);
  ::SetServiceStatus(g_service->handle, &g_service->status);
}

DWORD WINAPI Control(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Must come before the event is set: otherwise ServiceMain could report stopped first and
      // this would overwrite it. The stop callback runs in ServiceMain, so the handler returns
      // quickly.
      Report(SERVICE_STOP_PENDING, 10000);
      ::SetEvent(g_service->stop_event);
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

constexpr DWORD kStartGraceMs = 10000;

void WINAPI ServiceMain(DWORD /*argc*/, wchar_t** /*argv*/) {
  g_service->handle = ::RegisterServiceCtrlHandlerExW(g_service->name.c_str(), &Control, nullptr);
  if (g_service->handle == nullptr) return;
  Report(SERVICE_START_PENDING, 3000);
  Report(SERVICE_RUNNING);
  // The manager sees the service running before any start-up work begins.
  HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Takes its own copy of the start callback, because a detached thread can outlive the
  // ServiceState on Run's stack.
  std::thread start_task([started, start = g_service->start] {
    if (start) start();
    ::SetEvent(started);
  });
  ::WaitForSingleObject(g_service->stop_event, INFINITE);
  // Called even if the start callback has not returned, so the two may run at the same time.
  if (g_service->stop) g_service->stop();
  // A start still busy when the stop comes gets a grace; after it the process is about to end.
  if (::WaitForSingleObject(started, kStartGraceMs) == WAIT_OBJECT_0) {
    start_task.join();
    ::CloseHandle(started);
  } else {
    start_task.detach();  // it still sets the event, so the handle stays open
  }
  Report(SERVICE_STOPPED);
}

}  // namespace

Status Win32ServiceDispatcher::Run(const std::string& service_name, std::function<void()> start,
                                   std::function<void()> stop) {
  static std::atomic<bool> running{false};
  // There is one g_service, so a second Run fails at once while the first is active.
  if (running.exchange(true)) return MakeError("service dispatcher already running");
  ServiceState state;
  state.name = Wide(service_name);
  state.start = std::move(start);
  state.stop = std::move(stop);
  state.stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_service = &state;
  SERVICE_TABLE_ENTRYW table[] = {{state.name.data(), &ServiceMain}, {nullptr, nullptr}};
  Status result = Ok();
  // Blocks until the service has stopped. It fails if the service manager did not start this
  // process, for example on a console start.
  if (!::StartServiceCtrlDispatcherW(table)) {
    result = SystemError("service dispatcher", ::GetLastError());
  }
  ::CloseHandle(state.stop_event);
  g_service = nullptr;
  running = false;
  return result;
}

}  // namespace brim::platform::win32
