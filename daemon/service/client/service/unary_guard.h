// The guard of every unary control API method: a call that does not come from a verified TLS
// peer is refused before its handler runs (so nothing it would do happens), and every call is
// recorded for the diagnostics pages (by the server's call interceptor when one follows the call,
// with the reply code the guard hands it). One thin wrapper per method, not a server interceptor:
// gRPC runs the method even after an interceptor cancelled the call.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/service/client/service/call_records.h"

namespace brim::service {

inline constexpr std::string_view kClientCertificateError = "Client certificate error!";

// Whether the auth context of a call comes from a TLS connection.
bool HasTlsPeer(const grpc::AuthContext* auth);

// The reply's own `code` field (an integer field of that name, as BasicResponse has); 0 when the
// reply has none.
int ReplyCode(const google::protobuf::Message& reply);

// One guarded call: admitted or refused when it begins, recorded when it ends.
class UnaryCall {
 public:
  UnaryCall(Diagnostics& records, grpc::ServerContextBase* context, std::string_view method);
  bool Admitted() const { return admitted_; }
  // Records the call with `status` (and the code of `reply`, when given) and hands the status back.
  grpc::Status Done(grpc::Status status, const google::protobuf::Message* reply = nullptr);
  // The status of a refused call.
  static grpc::Status Refusal();

 private:
  Diagnostics& records_;
  const void* call_;
  std::string method_;
  std::string peer_;
  std::chrono::system_clock::time_point start_;
  bool admitted_ = false;
};

// Synchronous methods: `handler()` returns the call's status and runs only when admitted.
template <typename Handler>
grpc::Status GuardUnary(Diagnostics& records, grpc::ServerContextBase* context,
                        std::string_view method, Handler&& handler) {
  UnaryCall call(records, context, method);
  if (!call.Admitted()) return call.Done(UnaryCall::Refusal());
  return call.Done(std::forward<Handler>(handler)());
}

// As above, and the call's record carries `reply`'s own code beside the status.
template <typename Handler>
grpc::Status GuardUnary(Diagnostics& records, grpc::ServerContextBase* context,
                        std::string_view method, const google::protobuf::Message* reply,
                        Handler&& handler) {
  UnaryCall call(records, context, method);
  if (!call.Admitted()) return call.Done(UnaryCall::Refusal());
  grpc::Status status = std::forward<Handler>(handler)();
  return call.Done(std::move(status), reply);
}

// Callback methods: `handler(finish)` runs only when admitted and calls `finish(status)` exactly
// once, at once or later from another thread.
template <typename Handler>
grpc::ServerUnaryReactor* GuardUnaryReactor(Diagnostics& records,
                                            grpc::CallbackServerContext* context,
                                            std::string_view method, Handler&& handler) {
  auto* reactor = context->DefaultReactor();
  auto call = std::make_shared<UnaryCall>(records, context, method);
  auto finish = [reactor, call](grpc::Status status) {
    reactor->Finish(call->Done(std::move(status)));
  };
  if (!call->Admitted()) {
    finish(UnaryCall::Refusal());
    return reactor;
  }
  std::forward<Handler>(handler)(std::move(finish));
  return reactor;
}

// As above, and the call's record carries `reply`'s own code beside the status.
template <typename Handler>
grpc::ServerUnaryReactor* GuardUnaryReactor(Diagnostics& records,
                                            grpc::CallbackServerContext* context,
                                            std::string_view method,
                                            const google::protobuf::Message* reply,
                                            Handler&& handler) {
  auto* reactor = context->DefaultReactor();
  auto call = std::make_shared<UnaryCall>(records, context, method);
  auto finish = [reactor, call, reply](grpc::Status status) {
    reactor->Finish(call->Done(std::move(status), reply));
  };
  if (!call->Admitted()) {
    finish(UnaryCall::Refusal());
    return reactor;
  }
  std::forward<Handler>(handler)(std::move(finish));
  return reactor;
}

}  // namespace brim::service
