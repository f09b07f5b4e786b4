// Service-manager seam: runs one service until the manager stops it.
#pragma once

#include <functional>
#include <string>

#include "platform/result.h"

namespace brim::platform {

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Reports running, then calls `start` on a task of its own; on stop or shutdown reports stop
  // pending, calls `stop` (the service's whole stop work) and waits for it, waits for the start
  // task (a start still busy after a short grace is left behind), reports stopped and returns.
  // Error when no dispatcher can be run.
  virtual Status Run(const std::string& service_name, std::function<void()> start,
                     std::function<void()> stop) = 0;
  // Reports stopped at once, from any thread, for a process that ends without Run's own report
  // (its stop overran). Nothing to do where no service manager follows the service.
  virtual void ReportStopped() = 0;
};

}  // namespace brim::platform
