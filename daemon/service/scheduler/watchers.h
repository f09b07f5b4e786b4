// The four long-lived tasks that turn changes of shared state into actions, and the forced
// logout, the one place where a session is torn down.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "daemon/lib/observer/property.h"
#include "daemon/lib/tasks/task_group.h"
#include "daemon/service/session/channel.h"
#include "daemon/service/session/messages.h"
#include "daemon/service/state/state.h"
#include "platform/curl_library.h"
#include "platform/result.h"

namespace brim::scheduler {

// What the watchers do to the rest of the system. The service uses DefaultActions() bound to its
// management channel (BindMgmChannel); tests substitute recording ones.
struct Actions {
  std::function<void(const std::stop_token&)> request_logout_api;  // portal logout, until stop
  std::function<Status()> notify_user_logout;                      // logout notice to the gateway
  std::function<void()> stop_mgm_channel;                          // close the management channel
  std::function<Status()> notify_mgm_reconnected;  // RECONNECT_NOTIFY with the current token
  std::function<void()> clean_ovpn_config;         // drop credentials, remotes and routes
  std::function<void()> stop_tunnel;
  std::function<void()> flush_dns_cache;  // started through `spawn`, never waited for
  std::function<void()> before_start_dns;
  std::function<void()> start_dns;
  std::function<void()> stop_dns;
  tasks::Spawner spawn;  // where the flush runs; empty: inline
};

// Runs "ipconfig /flushdns" and waits for it; the outcome is ignored.
void FlushDnsCache();

// Everything but the management channel's three actions and the tunnel's and the DNS steering's,
// which the service core binds to its own members. The portal logout goes through `curl`, which
// must outlive the watchers using the actions.
Actions DefaultActions(platform::CurlLibrary& curl);
// Sets the logout notice, the channel's stop and the reconnection notice to `channel` and
// `messages`, which must outlive the watchers using `actions`.
void BindMgmChannel(Actions& actions, session::Channel& channel, session::Messages& messages);

// The four task bodies over a stream taken by the caller, ending when `stop` is requested.
void RunUserStateWatcher(observer::Stream<state::UserLoginState> changes, std::stop_token stop,
                         const Actions& actions);
void RunMgmChannelStateWatcher(observer::Stream<state::ConnectionState> changes,
                               std::stop_token stop, const Actions& actions);
void RunUserTokenWatcher(observer::Stream<std::string> changes, std::stop_token stop);
void RunVPNStateWatcher(observer::Stream<state::ConnectionState> changes, std::stop_token stop,
                        const Actions& actions);

// The forced logout; run by the user login state watcher, whose `stop` ends the portal call.
void LogoutUser(const Actions& actions, const std::stop_token& stop = {});

}  // namespace brim::scheduler
