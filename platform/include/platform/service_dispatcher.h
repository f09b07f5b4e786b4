// Service-manager seam: runs one service until the manager stops it.
#pragma once

#include <functional>
#include <string>

#include "platform/result.h"

namespace brim::platform {

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Reports running, then calls `start` on a task of its own; on stop or shutdown calls `stop`
  // on the control task, waits for the start task (a start still busy after a grace is left
  // behind), reports stopped and returns. Error when no dispatcher can be run.
  virtual Status Run(const std::string& service_name, std::function<void()> start,
                     std::function<void()> stop) = 0;
};

}  // namespace brim::platform
