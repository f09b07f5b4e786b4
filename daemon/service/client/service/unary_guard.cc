/*
 * Decides when a unary call begins whether it came over TLS, and sees to its record when it ends.
 * The constructor notes peer, start time and verdict; the guard wrappers then run the handler or
 * take the refusal status, and both paths finish in Done. Done must run once per call, as it is
 * what records the call.
 */
#include "daemon/service/client/service/unary_guard.h"

#include "daemon/logger/logger.h"
#include "daemon/service/client/service/call_records.h"

namespace brim::service {

bool HasTlsPeer(const grpc::AuthContext* auth) {
  if (auth == nullptr) return false;
  // The property may hold several values; one match is enough, and no value at all counts as not
  // TLS.
  for (const auto& value : auth->FindPropertyValues("transport_security_type")) {
    std::string_view type(value.data(), value.size());
    if (type == "ssl" || type == "tls") return true;
  }
  return false;
}

UnaryCall::UnaryCall(Diagnostics& records, grpc::ServerContextBase* context,
                     std::string_view method)
    : records_(records),
      call_(context),
      method_(method),
      peer_(context->peer()),
      start_(std::chrono::system_clock::now()) {
  auto auth = context->auth_context();
  admitted_ = HasTlsPeer(auth.get());
  if (!admitted_) {
    logger::Error(kClientCertificateError);
    records_.RecordEvent(method_ + " from " + peer_ + ": " + std::string(kClientCertificateError));
  }
}

int ReplyCode(const google::protobuf::Message& reply) {
  const auto* field = reply.GetDescriptor()->FindFieldByName("code");
  if (field == nullptr || field->is_repeated()) return 0;
  const auto* reflection = reply.GetReflection();
  // Wider values are narrowed to int; a field named code of another type, such as a string or an
  // enum, counts as 0.
  switch (field->cpp_type()) {
    case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
      return reflection->GetInt32(reply, field);
    case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
      return static_cast<int>(reflection->GetInt64(reply, field));
    case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
      return static_cast<int>(reflection->GetUInt32(reply, field));
    default:
      return 0;
  }
}

grpc::Status UnaryCall::Done(grpc::Status status, const google::protobuf::Message* reply) {
  // Taken first, so the work of recording does not count as call time.
  const auto end = std::chrono::system_clock::now();
  // A refused or failed call's reply is not sent: its code would be the default, not an answer.
  const int reply_code = reply != nullptr && status.ok() ? ReplyCode(*reply) : 0;
  // The interceptor, when it follows this call, records it once with the code handed over here.
  if (records_.NoteReplyCode(call_, reply_code)) return status;
  // The duration is in microseconds: a call that took a quarter of a second is recorded as 250000.
  records_.RecordCall({start_, method_, peer_, static_cast<int>(status.error_code()),
                       std::chrono::duration_cast<std::chrono::microseconds>(end - start_),
                       reply_code});
  return status;
}

grpc::Status UnaryCall::Refusal() {
  return {grpc::StatusCode::UNKNOWN, std::string(kClientCertificateError)};
}

}  // namespace brim::service
