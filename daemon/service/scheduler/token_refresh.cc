#include "daemon/service/scheduler/token_refresh.h"

#include "daemon/service/session/portal.h"

namespace brim::scheduler {

void RefreshUserTokenJob(const std::stop_token& stop) {
  // Failures were logged by the error helper; the next tick tries again.
  (void)session::RefreshUserToken({.stop = stop});
}

}  // namespace brim::scheduler
