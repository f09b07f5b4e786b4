#include "daemon/service/scheduler/token_refresh.h"

#include "daemon/service/session/portal.h"

namespace brim::scheduler {

void RefreshUserTokenJob(const std::stop_token& stop, platform::CurlLibrary& curl) {
  // Failures were logged by the error helper; the next tick tries again.
  (void)session::RefreshUserToken({.stop = stop, .curl = &curl});
}

}  // namespace brim::scheduler
