// The periodic job that keeps a logged-in user's access token fresh at the portal.
#pragma once

#include <stop_token>

#include "platform/curl_library.h"

namespace brim::scheduler {

// One run of the 30-second job: the result is already logged where it arose. `stop` (the
// owner's) ends a portal call in progress, made through `curl`.
void RefreshUserTokenJob(const std::stop_token& stop, platform::CurlLibrary& curl);

}  // namespace brim::scheduler
