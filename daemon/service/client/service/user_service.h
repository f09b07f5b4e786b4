// client.UserService: the knock and management channel, the login with the user's tokens, token
// refresh, logout, and the user state, token and browser policy with their streams.
#pragma once

#include <mutex>
#include <stop_token>

#include <string>
#include <string_view>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/client/service/call_records.h"
#include "daemon/service/client/service/session_hooks.h"
#include "platform/result.h"

namespace brim::service {

// {"portal": <address>} with <, > and & (and U+2028, U+2029) written as \u escapes.
Result<std::string> PortalJson(std::string_view portal_address);

// Handlers, free of the RPC framework so they can be called directly. A stop request ends the
// knock and the channel's dial as failures.
::client::BasicResponse SecurityAuth(const SessionHooks& session, const std::stop_token& stop = {});
// The login watchdog runs through `spawn` (none when it is empty) and waits on `clock`, which
// must outlive the task. Attempts under one `set_token_lock` never overlap.
::client::BasicResponse SetUserToken(const ::client::SetTokenRequest& request,
                                     const SessionHooks& session, const tasks::Spawner& spawn,
                                     timing::Clock& clock, std::mutex& set_token_lock);
::client::BasicResponse UpdateUserToken(const ::client::SetTokenRequest& request);
// `stop` ends a portal call in progress, made through `curl`.
::client::BasicResponse RefreshUserToken(const std::stop_token& stop, platform::CurlLibrary* curl);
::client::BasicResponse Logout();
::client::UserState GetUserState();
::client::GlobalBrowserPolicy GetGlobalBrowserPolicy();

// Unary methods run on the server's threads; the three streams are callback reactors, so a
// watching client holds no thread.
using UserServiceBase = ::client::UserService::WithCallbackMethod_GetUserStateStream<
    ::client::UserService::WithCallbackMethod_GetUserTokenStream<
        ::client::UserService::WithCallbackMethod_GetGlobalBrowserPolicyStream<
            ::client::UserService::Service>>>;

class UserService final : public UserServiceBase {
 public:
  // `clock` (the login watchdog's) must outlive the tasks started through `spawn`; `records`
  // must outlive the service. `stop` is the owner's: handlers waiting on a peer end when it is
  // requested. `session` reaches the owner's management channel.
  UserService(Diagnostics& records, SessionHooks session, tasks::Spawner spawn,
              std::stop_token stop, timing::Clock& clock = timing::RealClock());

  grpc::Status GetUserState(grpc::ServerContext* context, const google::protobuf::Empty* request,
                            ::client::UserState* response) override;
  grpc::Status SetUserToken(grpc::ServerContext* context, const ::client::SetTokenRequest* request,
                            ::client::BasicResponse* response) override;
  grpc::Status UpdateUserToken(grpc::ServerContext* context,
                               const ::client::SetTokenRequest* request,
                               ::client::BasicResponse* response) override;
  grpc::Status RefreshUserToken(grpc::ServerContext* context,
                                const google::protobuf::Empty* request,
                                ::client::BasicResponse* response) override;
  grpc::Status SecurityAuth(grpc::ServerContext* context, const google::protobuf::Empty* request,
                            ::client::BasicResponse* response) override;
  grpc::Status Logout(grpc::ServerContext* context, const google::protobuf::Empty* request,
                      ::client::BasicResponse* response) override;
  grpc::Status GetGlobalBrowserPolicy(grpc::ServerContext* context,
                                      const google::protobuf::Empty* request,
                                      ::client::GlobalBrowserPolicy* response) override;

  grpc::ServerWriteReactor<::client::UserState>* GetUserStateStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerWriteReactor<::client::UserTokenRefresh>* GetUserTokenStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerWriteReactor<::client::GlobalBrowserPolicy>* GetGlobalBrowserPolicyStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;

 private:
  Diagnostics& records_;
  const SessionHooks session_;
  const tasks::Spawner spawn_;
  const std::stop_token stop_;
  timing::Clock& clock_;
  // Two login attempts never overlap.
  std::mutex set_token_lock_;
};

}  // namespace brim::service
