// client.SecurityService: hands the web token to the secure browser (browser flavour only).
#pragma once

#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/client/service/call_records.h"

namespace brim::service {

::client::SecurityToken GetSecurityToken();

class SecurityService final : public ::client::SecurityService::Service {
 public:
  // `records` must outlive the service.
  explicit SecurityService(Diagnostics& records) : records_(records) {}

  grpc::Status GetSecurityToken(grpc::ServerContext* context,
                                const google::protobuf::Empty* request,
                                ::client::SecurityToken* response) override;

 private:
  Diagnostics& records_;
};

}  // namespace brim::service
