// What the control API's handlers do on the management channel. The service core binds them to
// its channel and messages; an empty one means there is no channel (the call fails as a lost
// channel's would).
#pragma once

#include <functional>
#include <stop_token>

#include "platform/curl_library.h"
#include "platform/result.h"

namespace brim::service {

struct SessionHooks {
  // Closes any current connection, then connects; `stop` ends the dial as a failure.
  std::function<Status(const std::stop_token& stop)> connect_mgm{};
  // AUTH_TOKEN with the user's token.
  std::function<Status()> send_user_token{};
  // BASELINE_CHECK_RESULT; the outcome is logged by the sender.
  std::function<void()> report_baseline{};
  // The portal calls' and the web probe's HTTP library; none: they fail as requests not made.
  platform::CurlLibrary* curl = nullptr;
};

}  // namespace brim::service
