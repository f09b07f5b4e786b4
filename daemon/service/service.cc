#include "daemon/service/service.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "daemon/constant/constant.h"
#include "daemon/logger/logger.h"
#include "daemon/service/client/core.h"
#include "daemon/service/tunnel/supervisor.h"
#include "platform/host.h"

namespace brim::service {

namespace {

// Short notes for the machine's administrators; the service runs the same without them.
void noteEvent(const std::string& message, platform::EventKind kind = platform::EventKind::kInfo) {
  auto* event_log = platform::Current().event_log;
  if (event_log == nullptr) return;
  Status reported = event_log->Report(constant::kServiceName, kind, message);
  if (!reported.ok()) logger::Warn("Event log note failed: ", reported.message());
}

// False when another instance runs on this host. A lock that cannot be made for another reason
// is logged and the service runs without it.
bool takeInstanceLock(client::ServiceCore& core) {
  auto* locks = platform::Current().instance;
  if (locks == nullptr) return true;
  auto lock = locks->Acquire(std::string(constant::kServiceName));
  if (lock.ok()) {
    core.KeepInstanceLock(std::move(lock).value());
    return true;
  }
  if (lock.error().code != platform::kLockHeld) {
    logger::Error("Single-instance lock unavailable, running without it: ", lock.message());
    return true;
  }
  const std::string why = "Another " + std::string(constant::kServiceName) +
                          " is running on this host (" + lock.message() + "); this one exits.";
  logger::Error(why);
  noteEvent(why, platform::EventKind::kWarning);
  return false;
}

}  // namespace

int StartService(client::ServiceCore& core, StopHooks hooks) {
  logger::Info("Starting windows client service .");
  return createWindowsService(core, std::move(hooks));
}

int createWindowsService(client::ServiceCore& core, StopHooks hooks) {
  auto& host = platform::Current();
  if (!host.system) {
    logger::Fatal("failed to determine if we are running in an interactive session: no system");
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): before any task starts
  }
  auto interactive = host.system->IsInteractiveSession();
  if (!interactive.ok()) {
    logger::Fatal("failed to determine if we are running in an interactive session: ",
                  interactive.message());
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): before any task starts
  }
  if (interactive.value()) return 0;
  // Before anything is started: a second instance must not touch what the first one runs.
  if (!takeInstanceLock(core)) return kAnotherInstanceExitCode;

  if (!host.service) {
    logger::Error("Brim client windows service create failed, reason:", "no service dispatcher");
    return 0;
  }
  Status status = host.service->Run(
      std::string(constant::kServiceName), [&core] { startServer(core); },
      [&core, &hooks] { stopServer(core, hooks); });
  if (!status.ok()) {
    logger::Error("Brim client windows service create failed, reason:", status.message());
  }
  return 0;
}

void startServer(client::ServiceCore& core) {
  noteEvent(std::string(constant::kServiceName) + " started");
  core.Start();
}

void stopServer(client::ServiceCore& core, const StopHooks& hooks) {
  const auto requested_at = std::chrono::steady_clock::now();
  if (hooks.requested) hooks.requested();
  noteEvent(std::string(constant::kServiceName) + " stopping");
  // Every task sees the stop first, so none starts the tunnel again behind the kill.
  core.RequestStop();
  core.Tunnel().StopForGood();
  if (hooks.tunnel_stopped) hooks.tunnel_stopped();
  // The core's own stop runs here, so the service reports stopped only once it is done.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - requested_at);
  (void)core.Stop(std::max(client::kOrderlyStopBudget - spent, std::chrono::milliseconds(0)));
}

}  // namespace brim::service
