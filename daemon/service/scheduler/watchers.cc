#include "daemon/service/scheduler/watchers.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "daemon/constant/constant.h"
#include "daemon/logger/logger.h"
#include "daemon/service/session/jwt.h"
#include "daemon/service/session/portal.h"
#include "daemon/service/tunnel/ovpn_config.h"
#include "platform/host.h"

namespace brim::scheduler {

namespace {

using constant::ConnectionState;
using constant::UserLoginState;

constexpr std::string_view kLogoutPrefix = "[Log out user]:";

using observer::NextUnlessStopped;

// Skips an action that was left empty; calling an empty std::function would throw.
void Call(const std::function<void()>& action) {
  if (action) action();
}

}  // namespace

Actions DefaultActions(platform::CurlLibrary& curl) {
  Actions actions;
  actions.request_logout_api = [&curl](const std::stop_token& stop) {
    // Logged; the logout goes on regardless.
    (void)session::RequestLogoutApi({.stop = stop, .curl = &curl});
  };
  actions.clean_ovpn_config = [] { tunnel::CleanOvpnConfig(); };
  actions.flush_dns_cache = [] { FlushDnsCache(); };
  return actions;
}

void BindMgmChannel(Actions& actions, session::Channel& channel, session::Messages& messages) {
  actions.notify_user_logout = [&messages] { return messages.NotifyUserLogout(); };
  actions.stop_mgm_channel = [&channel] { channel.StopTcpConnection(); };
  actions.notify_mgm_reconnected = [&messages] { return messages.NotifyMgmReconnected(); };
}

void FlushDnsCache() {
  auto* runner = platform::Current().process;
  // Without a process runner on this platform the flush is silently skipped.
  if (runner == nullptr) return;
  // Nothing waits for the flush or looks at its outcome.
  platform::Command flush;
  flush.program = "ipconfig";
  flush.args = {"/flushdns"};
  (void)runner->Run(flush);
}

void LogoutUser(const Actions& actions, const std::stop_token& stop) {
  const std::string prefix(kLogoutPrefix);
  if (constant::IsBrowserFlavour() && actions.request_logout_api) actions.request_logout_api(stop);

  logger::Info(prefix + " Notify mgm channel");
  if (actions.notify_user_logout) {
    // Fails when the channel is already down; the logout goes on regardless.
    (void)actions.notify_user_logout();
  }

  logger::Info(prefix + " Stop mgm channel connection.");
  Call(actions.stop_mgm_channel);

  logger::Info(prefix + " Clean user token.");
  state::UserToken.Update("");
  state::RefreshToken.Update("");
  state::BaselineItems.Set({});
  state::PortalAddress.Set("");
  Call(actions.clean_ovpn_config);

  logger::Info(prefix + " Stop tunnel.");
  Call(actions.stop_tunnel);
}

void RunUserStateWatcher(observer::Stream<UserLoginState> changes, std::stop_token stop,
                         const Actions& actions) {
  logger::Info("Watching User state.");
  while (auto next = NextUnlessStopped(changes, stop)) {
    logger::Info("User state has change to  -> " +
                 std::string(constant::UserLoginStateName(*next)));
    if (*next == UserLoginState::Logout) LogoutUser(actions, stop);
  }
}

void RunMgmChannelStateWatcher(observer::Stream<ConnectionState> changes, std::stop_token stop,
                               const Actions& actions) {
  logger::Info("Watching MgmChannel state.");
  while (auto next = NextUnlessStopped(changes, stop)) {
    logger::Info("mgmChannel state has change to  -> " +
                 std::string(constant::ConnectionStateName(*next)));
    switch (*next) {
      case ConnectionState::Connecting:
        logger::Warn("mgmChannel Connecting");
        break;
      case ConnectionState::Connected:
        logger::Warn("mgmChannel Connected");
        break;
      case ConnectionState::Disconnected:
        logger::Warn("mgmChannel Disconnected");
        break;
      case ConnectionState::Failed:
        logger::Warn("mgmChannel connect failed! logout user!");
        if (state::LoginState.Value() == UserLoginState::Login) {
          state::LoginState.Update(UserLoginState::Logout);
        }
        break;
      case ConnectionState::Reconnecting:
        logger::Warn("mgmChannel reconnecting");
        break;
      case ConnectionState::Reconnected: {
        logger::Warn("mgmChannel reconnect success! confirm user identity with ztna gateway ~");
        Status sent = actions.notify_mgm_reconnected
                          ? actions.notify_mgm_reconnected()
                          : Status(MakeError("management channel not connected"));
        if (!sent) {
          logger::ErrorIn(logger::Subsystem::kChannel,
                          "Error occured while confirm user identity with ztna gateway -> " +
                              sent.message() + " logout user");
          state::LoginState.Update(UserLoginState::Logout);
        }
        break;
      }
    }
  }
}

// Derives the displayed identity from each new token: three claims are read and published as
// UserName, FullName and Mobile.
void RunUserTokenWatcher(observer::Stream<std::string> changes, std::stop_token stop) {
  logger::Info("Watching User Token.");
  while (auto token = NextUnlessStopped(changes, stop)) {
    // The logout's clearing leaves the last names in place.
    if (token->empty()) continue;
    std::string user_name = session::GetClaimFromJwtString(*token, "user_name");
    std::string full_name = session::GetClaimFromJwtString(*token, "full_name");
    std::string mobile = session::GetClaimFromJwtString(*token, "mobile");
    // Escaping applies to the log line only; the state receives the claims as read. The line must
    // stay above the Set calls, which move the strings away.
    logger::Info("Claims from token username -> " + logger::EscapeOutside(user_name) +
                 " fullname -> " + logger::EscapeOutside(full_name) + " mobile -> " +
                 logger::EscapeOutside(mobile));
    state::UserName.Set(std::move(user_name));
    state::FullName.Set(std::move(full_name));
    state::Mobile.Set(std::move(mobile));
  }
}

// Steering is prepared before it is started and stopped before it is prepared again. The sequence
// Connecting, Connected, Reconnecting, Reconnected, Disconnected therefore calls before_start_dns,
// start_dns, stop_dns, before_start_dns, start_dns and stop_dns.
void RunVPNStateWatcher(observer::Stream<ConnectionState> changes, std::stop_token stop,
                        const Actions& actions) {
  while (auto next = NextUnlessStopped(changes, stop)) {
    logger::Info("VPN state changed: " + std::string(constant::ConnectionStateName(*next)));
    switch (*next) {
      case ConnectionState::Connecting:
        // Drops the address left from an earlier connection, so none is shown as current while the
        // new one is being set up.
        state::VpnServerIp.Update("");
        Call(actions.before_start_dns);
        break;
      case ConnectionState::Connected:
        // Without `spawn` the flush finishes before start_dns is called. With it, the flush is
        // handed off as a task, and nothing here waits for it before steering starts. The task
        // holds its own copy of the function, so it does not depend on `actions` staying alive.
        if (actions.flush_dns_cache) {
          if (!actions.spawn) {
            actions.flush_dns_cache();
          } else {
            (void)actions.spawn("flush dns cache", [flush = actions.flush_dns_cache](
                                                       const std::stop_token&) { flush(); });
          }
        }
        Call(actions.start_dns);
        break;
      case ConnectionState::Disconnected:
        logger::Warn("Reset tunnel nic name ~");
        // The device name and server address describe a tunnel that is gone, so both are reset
        // before steering is stopped.
        state::TunnelDeviceName.Set("");
        state::VpnServerIp.Update("");
        Call(actions.stop_dns);
        break;
      case ConnectionState::Failed:
        logger::Warn("Reset tunnel nic name ~");
        state::TunnelDeviceName.Set("");
        state::VpnServerIp.Update("");
        break;
      case ConnectionState::Reconnecting:
        logger::Warn("VPN Reconnecting ~ reset mgm channel state.");
        // Stopping and preparing again brings steering to the same point as Connecting does, so
        // Reconnected only has to start it. The device name and server address are kept, unlike on
        // Disconnected.
        Call(actions.stop_dns);
        Call(actions.before_start_dns);
        break;
      case ConnectionState::Reconnected:
        // No cache flush is requested here; that happens only on Connected.
        Call(actions.start_dns);
        break;
    }
  }
}

}  // namespace brim::scheduler
