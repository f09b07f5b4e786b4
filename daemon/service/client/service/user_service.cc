#include "daemon/service/client/service/user_service.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include "daemon/service/client/service/unary_guard.h"
#include "daemon/service/client/service/watch_reactor.h"

#include <nlohmann/json.hpp>

#include "daemon/constant/constant.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/session/knock.h"
#include "daemon/service/session/portal.h"
#include "daemon/service/state/state.h"

namespace brim::service {
namespace {

using constant::ConnectionState;
using constant::UserLoginState;

constexpr std::string_view kPrefix = "[client message][user]:";
// How long a login may stay in LogingIn before the watchdog fails it: 8 seconds.
constexpr std::chrono::milliseconds kLoginWatchdog{8000};
constexpr std::string_view kDone = "操作成功！";

::client::BasicResponse Basic(int code, std::string_view message) {
  ::client::BasicResponse response;
  response.set_code(code);
  response.set_message(std::string(message));
  return response;
}

::client::UserLoginState ToProto(UserLoginState login) {
  // Converts by number, so both enums must keep the same values for the same states; a state added
  // to one needs its twin in the other.
  return static_cast<::client::UserLoginState>(static_cast<int32_t>(login));
}

std::string Line(std::string_view text) { return std::string(kPrefix) + std::string(text); }

}  // namespace

Result<std::string> PortalJson(std::string_view portal_address) {
  std::string dumped;
  try {
    dumped = nlohmann::json{{"portal", portal_address}}.dump();
  } catch (const nlohmann::json::exception& e) {
    // dump() throws when the address is not valid UTF-8; the caller gets an error result instead
    // of the exception.
    return MakeError(e.what());
  }
  std::string out;
  // Each <, > or & grows from one byte to six, so 16 spare bytes cover three of them; with more,
  // the string simply reallocates.
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      // In UTF-8, E2 80 A8 is U+2028 and E2 80 A9 is U+2029. Other characters that begin with E2,
      // such as the euro sign (E2 82 AC), are copied unchanged, byte by byte.
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // With the loop's own ++i this steps over all three bytes of the character.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

::client::BasicResponse SecurityAuth(const SessionHooks& session, const std::stop_token& stop) {
  logger::Info(Line(" Do udp security auth ... "));
  logger::Info(Line(" Check server address config ~"));
  if (state::ServerAddress.Get().empty()) {
    logger::ErrorIn(logger::Subsystem::kKnock, Line(" Security auth - server address is empty !"));
    return Basic(501, "服务器地址不能为空！请先设定服务器地址");
  }
  if (state::ServerPort.Get() == 0) {
    logger::ErrorIn(logger::Subsystem::kKnock, Line(" Security auth - server port is empty !"));
    return Basic(501, "服务器端口不能为空！请先设定服务器端口");
  }
  if (!session::SecurityAuth(timing::RealClock(), stop)) {
    logger::Error(Line(" Security auth failed!"));
    return Basic(500, "安全认证失败！");
  }
  logger::Info(Line(" Security auth seccess"));
  if (!session.connect_mgm || !session.connect_mgm(stop)) {
    logger::Error(Line(" Mgm channel connect failed!"));
    return Basic(500, "管理通道建立失败！");
  }
  logger::Info(Line(" Security auth seccess, Mgm channel has established."));
  auto json = PortalJson(state::PortalAddress.Get());
  if (!json) return Basic(502, "安全认证失败！服务端返回结果错误！");
  return Basic(200, *json);
}

::client::BasicResponse SetUserToken(const ::client::SetTokenRequest& request,
                                     const SessionHooks& session, const tasks::Spawner& spawn,
                                     timing::Clock& clock, std::mutex& set_token_lock) {
  std::lock_guard lock(set_token_lock);
  const UserLoginState login = state::LoginState.Value();
  if (login == UserLoginState::Login) return Basic(501, "当前用户已经登录，不能重复操作");
  if (login == UserLoginState::LogingIn)
    return Basic(501, "当前用户已经处于登录状态，不能重复操作");
  state::LoginState.Update(UserLoginState::LogingIn);

  // A reconnected channel does not count until the gateway has the user again.
  if (state::MgmChannelState.Value() != ConnectionState::Connected) {
    logger::ErrorIn(logger::Subsystem::kLogin,
                    Line(" Cannot set user token , Mgm channel not connected!"));
    state::LoginState.Update(UserLoginState::LogFailed);
    return Basic(501, "管理通道连接未建立，无法设定用户凭证");
  }

  // Token values never reach the log.
  logger::Info(Line(" Set user Refresh Token: "));
  state::RefreshToken.Update(request.refreshtoken());
  logger::Info(Line(" Set user Token: "));
  state::UserToken.Update(request.token());

  // The watchdog looks only at the state: it also fails a later attempt still logging in.
  if (spawn) {
    (void)spawn("login watchdog", [&clock](const std::stop_token& stop) {
      if (!clock.Sleep(kLoginWatchdog, stop)) return;
      if (state::LoginState.Value() == UserLoginState::LogingIn) {
        logger::ErrorIn(
            logger::Subsystem::kLogin,
            Line(
                "Login failed due to waiting Mgm server response timeout! possibly invalid token"));
        state::LoginState.Update(UserLoginState::LogFailed);
      }
    });
  }

  logger::Info(Line(" Sending user token to mgm channel: "));
  if (auto sent = session.send_user_token ? session.send_user_token()
                                          : Status(MakeError("management channel not started"));
      !sent) {
    logger::ErrorIn(logger::Subsystem::kLogin,
                    Line("Sending user token to mgm channel: " + sent.message()));
    state::LoginState.Update(UserLoginState::LogFailed);
    return Basic(500, "设定用户登录凭证出错！");
  }
  return Basic(200, kDone);
}

::client::BasicResponse UpdateUserToken(const ::client::SetTokenRequest& request) {
  // Only replaces the stored tokens; the login state stays as it is. The refresh token goes in
  // first, so whoever reacts to the new user token finds its partner already in place.
  logger::Info(Line(" update user Refresh Token: "));
  state::RefreshToken.Update(request.refreshtoken());
  logger::Info(Line(" update user Token: "));
  state::UserToken.Update(request.token());
  return Basic(200, kDone);
}

::client::BasicResponse RefreshUserToken(const std::stop_token& stop, platform::CurlLibrary* curl) {
  logger::Info(Line(" refresh user token by client ui "));
  if (!session::RefreshUserToken({.stop = stop, .curl = curl})) {
    logger::Error(Line(" user token refresh failed"));
    return Basic(502, "刷新token失败！");
  }
  logger::Info(Line(" user token refresh successfully"));
  return Basic(200, kDone);
}

::client::BasicResponse Logout() {
  // Replies 200 whatever the state was before, as the only step here is the state change.
  logger::Info(Line(" logout user"));
  logger::Info(Line(" Update user state to logout"));
  // The forced logout follows from the state change.
  state::LoginState.Update(UserLoginState::Logout);
  return Basic(200, kDone);
}

::client::UserState GetUserState() {
  ::client::UserState response;
  response.set_loginstate(ToProto(state::LoginState.Value()));
  // Filled in whatever the login state is, so a token can be present before the login has
  // succeeded.
  response.set_usertoken(state::UserToken.Value());
  return response;
}

::client::GlobalBrowserPolicy GetGlobalBrowserPolicy() {
  ::client::GlobalBrowserPolicy response;
  response.set_policy(state::BrowserPolicy.Value());
  return response;
}

UserService::UserService(Diagnostics& records, SessionHooks session, tasks::Spawner spawn,
                         std::stop_token stop, timing::Clock& clock)
    : records_(records),
      session_(std::move(session)),
      spawn_(std::move(spawn)),
      stop_(std::move(stop)),
      clock_(clock) {}

grpc::Status UserService::GetUserState(grpc::ServerContext* context, const google::protobuf::Empty*,
                                       ::client::UserState* response) {
  // The service:: qualifier selects the free function; without it the name would resolve to this
  // method, as in the wrappers below.
  return GuardUnary(records_, context, "/client.UserService/GetUserState", response, [&] {
    *response = service::GetUserState();
    return grpc::Status::OK;
  });
}

grpc::Status UserService::SetUserToken(grpc::ServerContext* context,
                                       const ::client::SetTokenRequest* request,
                                       ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.UserService/SetUserToken", response, [&] {
    *response = service::SetUserToken(*request, session_, spawn_, clock_, set_token_lock_);
    return grpc::Status::OK;
  });
}

grpc::Status UserService::UpdateUserToken(grpc::ServerContext* context,
                                          const ::client::SetTokenRequest* request,
                                          ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.UserService/UpdateUserToken", response, [&] {
    *response = service::UpdateUserToken(*request);
    return grpc::Status::OK;
  });
}

grpc::Status UserService::RefreshUserToken(grpc::ServerContext* context,
                                           const google::protobuf::Empty*,
                                           ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.UserService/RefreshUserToken", response, [&] {
    *response = service::RefreshUserToken(stop_, session_.curl);
    return grpc::Status::OK;
  });
}

grpc::Status UserService::SecurityAuth(grpc::ServerContext* context, const google::protobuf::Empty*,
                                       ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.UserService/SecurityAuth", response, [&] {
    *response = service::SecurityAuth(session_, stop_);
    return grpc::Status::OK;
  });
}

grpc::Status UserService::Logout(grpc::ServerContext* context, const google::protobuf::Empty*,
                                 ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.UserService/Logout", response, [&] {
    *response = service::Logout();
    return grpc::Status::OK;
  });
}

grpc::Status UserService::GetGlobalBrowserPolicy(grpc::ServerContext* context,
                                                 const google::protobuf::Empty*,
                                                 ::client::GlobalBrowserPolicy* response) {
  return GuardUnary(records_, context, "/client.UserService/GetGlobalBrowserPolicy", response, [&] {
    *response = service::GetGlobalBrowserPolicy();
    return grpc::Status::OK;
  });
}

grpc::ServerWriteReactor<::client::UserState>* UserService::GetUserStateStream(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  logger::Info(Line(" Read user state streaming."));
  return new WatchReactor<UserLoginState, ::client::UserState>(
      state::LoginState,
      [](const UserLoginState& login) -> std::optional<::client::UserState> {
        logger::Info(Line(" send user state change to client -> ") +
                     std::string(constant::UserLoginStateName(login)));
        ::client::UserState message;
        // Only the login state is set; a client that also needs the token asks GetUserState.
        message.set_loginstate(ToProto(login));
        return message;
      },
      Line(" send user state to client error! stream watch return "));
}

grpc::ServerWriteReactor<::client::UserTokenRefresh>* UserService::GetUserTokenStream(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  logger::Info(Line(" Read user token streaming."));
  return new WatchReactor<std::string, ::client::UserTokenRefresh>(
      state::UserToken,
      [](const std::string& token) -> std::optional<::client::UserTokenRefresh> {
        // A token change counts only for a logged-in user: one stored by SetUserToken yields no
        // message while the state is LogingIn, nor does a cleared token.
        if (state::LoginState.Value() != UserLoginState::Login || token.empty()) {
          return std::nullopt;
        }
        logger::Info(Line(" send user token change to client. "));
        ::client::UserTokenRefresh message;
        // Tells only that the token changed; the new value is not put in the message, and
        // GetUserState returns it.
        message.set_code(200);
        return message;
      },
      Line(" send user token to client error! stream watch return "));
}

grpc::ServerWriteReactor<::client::GlobalBrowserPolicy>* UserService::GetGlobalBrowserPolicyStream(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  logger::Info(Line(" Read global browser policy streaming."));
  return new WatchReactor<std::string, ::client::GlobalBrowserPolicy>(
      state::BrowserPolicy,
      [](const std::string& policy) -> std::optional<::client::GlobalBrowserPolicy> {
        logger::Info(Line(" send global browser policy change to client !"));
        ::client::GlobalBrowserPolicy message;
        // An empty policy is passed on too, unlike an empty token above, so the client also learns
        // that a policy was cleared.
        message.set_policy(policy);
        return message;
      },
      Line(" send global browser policy to client error! stream watch return "));
}

}  // namespace brim::service
