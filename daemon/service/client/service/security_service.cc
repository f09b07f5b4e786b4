/*
 * Hands out the web token held in the shared state: a free function copies the current value into
 * a reply, and the service method runs it behind the unary guard, so a call without TLS never
 * reaches the token.
 */
#include "daemon/service/client/service/security_service.h"

#include "daemon/service/client/service/unary_guard.h"
#include "daemon/service/state/state.h"

namespace brim::service {

::client::SecurityToken GetSecurityToken() {
  ::client::SecurityToken response;
  response.set_token(state::WebToken.Get());
  return response;
}

grpc::Status SecurityService::GetSecurityToken(grpc::ServerContext* context,
                                               const google::protobuf::Empty*,
                                               ::client::SecurityToken* response) {
  return GuardUnary(records_, context, "/client.SecurityService/GetSecurityToken", response, [&] {
    *response = service::GetSecurityToken();
    return grpc::Status::OK;
  });
}

}  // namespace brim::service
