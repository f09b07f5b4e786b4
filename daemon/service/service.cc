#include "daemon/service/service.h"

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
void noteEvent(const std::string& message) {
  auto* event_log = platform::Current().event_log;
  if (event_log == nullptr) return;
  Status reported = event_log->Report(constant::kServiceName, platform::EventKind::kInfo, message);
  if (!reported.ok()) logger::Warn("Event log note failed: ", reported.message());
}

}  // namespace

void StartService(client::ServiceCore& core) {
  logger::Info("Starting windows client service .");
  createWindowsService(core);
}

void createWindowsService(client::ServiceCore& core) {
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
  if (interactive.value()) return;

  if (!host.service) {
    logger::Error("Brim client windows service create failed, reason:", "no service dispatcher");
    return;
  }
  Status status = host.service->Run(
      std::string(constant::kServiceName), [&core] { startServer(core); },
      [&core] { stopServer(core); });
  if (!status.ok()) {
    logger::Error("Brim client windows service create failed, reason:", status.message());
  }
}

void startServer(client::ServiceCore& core) {
  noteEvent(std::string(constant::kServiceName) + " started");
  core.Start();
}

void stopServer(client::ServiceCore& core) {
  noteEvent(std::string(constant::kServiceName) + " stopping");
  // Every task sees the stop first, so none starts the tunnel again behind the kill.
  core.RequestStop();
  tunnel::StopTunnelProcess();
}

}  // namespace brim::service
