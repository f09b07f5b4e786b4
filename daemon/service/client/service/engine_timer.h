// One-shot waits on the RPC engine's timers: a stream that waits holds no thread while it does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace brim::service {

// A wait that is armed; destroying it cancels it.
class PendingWait {
 public:
  PendingWait() = default;
  virtual ~PendingWait() = default;
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;
};

// Arms a one-shot wait: `done(true)` once `delay` has passed, `done(false)` when the wait is
// destroyed first; exactly once, on any thread, possibly inside the call that arms or destroys
// it. So a caller arms and destroys waits outside the locks that `done` takes.
using Timers = std::function<std::unique_ptr<PendingWait>(std::chrono::milliseconds delay,
                                                          std::function<void(bool)> done)>;

// The engine's timers (gRPC alarms), their delays scaled like every fixed wait of the service.
Timers EngineTimers();

}  // namespace brim::service
