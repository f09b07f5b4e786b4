#include "daemon/service/scheduler/token_refresh.h"

#include "daemon/service/session/portal.h"

namespace brim::scheduler {

void RefreshUserTokenJob() {
  // Failures were logged by the error helper; the next tick tries again.
  (void)session::RefreshUserToken();
}

}  // namespace brim::scheduler
