// client.SecurityService: hands the web token to the secure browser (browser flavour only).
#pragma once

#include "daemon/protocol/client/client.grpc.pb.h"

namespace brim::service {

::client::SecurityToken GetSecurityToken();

class SecurityService final : public ::client::SecurityService::Service {
 public:
  grpc::Status GetSecurityToken(grpc::ServerContext* context,
                                const google::protobuf::Empty* request,
                                ::client::SecurityToken* response) override;
};

}  // namespace brim::service
