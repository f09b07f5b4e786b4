// The periodic job that keeps a logged-in user's access token fresh at the portal.
#pragma once

namespace brim::scheduler {

// One run of the 30-second job: the result is already logged where it arose.
void RefreshUserTokenJob();

}  // namespace brim::scheduler
