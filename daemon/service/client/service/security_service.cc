#include "daemon/service/client/service/security_service.h"

#include "daemon/service/state/state.h"

namespace brim::service {

::client::SecurityToken GetSecurityToken() {
  ::client::SecurityToken response;
  response.set_token(state::WebToken.Get());
  return response;
}

grpc::Status SecurityService::GetSecurityToken(grpc::ServerContext*, const google::protobuf::Empty*,
                                               ::client::SecurityToken* response) {
  *response = service::GetSecurityToken();
  return grpc::Status::OK;
}

}  // namespace brim::service
