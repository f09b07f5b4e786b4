// The management channel's application layer: what the core service sends to the gateway, and
// what it does with what the gateway sends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/model/model.h"
#include "daemon/protocol/management/unit.h"
#include "daemon/service/session/channel.h"
#include "platform/result.h"

namespace brim::session {

// The gateway's application list turned into tunnel routes and application domains.
struct AppsParse {
  std::vector<model::Route> routes;
  std::vector<std::string> domains;
};
AppsParse parseApps(const std::string& apps);

// The gateway's endpoint list ("host:port,...") in the given order; invalid items are logged
// and skipped.
std::vector<model::Remote> parseGwAddress(const std::vector<std::string>& pieces,
                                          const std::string& proto);

// Work owned by other packages, given by the channel's owner: stopping the tunnel on the
// gateway's request, and checking every baseline item once (the first check after a policy
// arrives), which runs as a task of the owner after a short wait on its clock.
struct MessageHooks {
  std::function<void()> stop_tunnel{};
  std::function<void(const std::stop_token&)> check_baseline_items{};
  // Starts the first check's task; without it the first check is skipped.
  tasks::Spawner spawn{};
  // Not owned; outlives the tasks started through `spawn`.
  timing::Clock* clock = &timing::RealClock();
};

// One received frame body.
void handleServerMessage(std::string_view body, const MessageHooks& hooks);

// The messages sent on one channel, and what the gateway's frames set off.
class Messages {
 public:
  // `channel` must outlive this; the owner gives the channel OnFrame() as its frame handler.
  Messages(Channel& channel, MessageHooks hooks);
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;

  // Every sender builds and writes its frame under one lock.
  Status sendMsgToMgmChannel(::protocol::Action action, const ::protocol::BaseCommand& command);

  Status SetUserToken();
  Status NotifyMgmReconnected();
  Status ReportBaselineCheckResult();
  // `type` 0 is a violation log, anything else an access log.
  Status ReportBrowserLog(int32_t type, const std::string& message);
  Status NotifyUserLogout();

  void handleServerMessage(std::string_view body) const;
  // handleServerMessage bound to this; valid as long as this.
  FrameHandler OnFrame();

 private:
  Status sendUnit(const Result<std::string>& bytes);

  Channel& channel_;
  const MessageHooks hooks_;
  std::mutex send_mutex_;
};

}  // namespace brim::session
