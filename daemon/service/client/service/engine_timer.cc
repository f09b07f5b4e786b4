#include "daemon/service/client/service/engine_timer.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include <utility>

#include "daemon/lib/timing/timing.h"

namespace brim::service {
namespace {

class AlarmWait final : public PendingWait {
 public:
  AlarmWait(std::chrono::milliseconds delay, std::function<void(bool)> done) {
    // The monotonic clock: a change of the wall clock neither shortens nor stretches the wait.
    const gpr_timespec deadline =
        gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                     gpr_time_from_millis(timing::Scaled(delay).count(), GPR_TIMESPAN));
    alarm_.Set(deadline, std::move(done));
  }
  // grpc::Alarm's destructor cancels a wait that has not fired; the engine then calls `done`
  // with false on one of its threads.

 private:
  grpc::Alarm alarm_;
};

}  // namespace

Timers EngineTimers() {
  return [](std::chrono::milliseconds delay, std::function<void(bool)> done) {
    return std::unique_ptr<PendingWait>(std::make_unique<AlarmWait>(delay, std::move(done)));
  };
}

}  // namespace brim::service
