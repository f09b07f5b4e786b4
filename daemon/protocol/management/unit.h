// One unit of the management protocol: ProtocolMsg → Any(BaseCommand) → Any(payload).
#pragma once

#include <google/protobuf/any.pb.h>

#include <string>
#include <string_view>

#include "daemon/protocol/management/base.pb.h"
// Windows' headers define DELETE (an access right), also the name of a browser-policy operation;
// protobuf sets such macros aside only for MSVC, so it is set aside here for the generated code.
#pragma push_macro("DELETE")
#undef DELETE
#include "daemon/protocol/management/communication.pb.h"
#pragma pop_macro("DELETE")
#include "platform/result.h"

namespace brim::management {

// Header values every command carries besides its payload.
struct CommandHeader {
  std::string token{};
  int64_t req_no = 0;
  ::protocol::ClientType client_type = ::protocol::agentless;
  std::string browser_version{};
  std::string user_agent{};
};

// Packs `payload` into a BaseCommand, the command into a ProtocolMsg, and serialises it.
Result<std::string> BuildUnit(::protocol::Action action, uint64_t msg_id,
                              ::protocol::Commands command,
                              const google::protobuf::Message& payload,
                              const CommandHeader& header);

// Wraps an already built command into an envelope and serialises it.
Result<std::string> BuildEnvelope(::protocol::Action action, uint64_t msg_id,
                                  const ::protocol::BaseCommand& command);

// Reading: each layer fails on its own.
Result<::protocol::ProtocolMsg> ParseEnvelope(std::string_view bytes);
Result<::protocol::BaseCommand> UnpackCommand(const ::protocol::ProtocolMsg& envelope);

// Unpacks an Any as `T`; fails when the Any is absent or names another message.
template <typename T>
Result<T> UnpackAny(const google::protobuf::Any& any, bool present) {
  T out;
  if (!present) return MakeError("any is empty: expected " + T::descriptor()->full_name());
  if (!any.Is<T>()) {
    return MakeError("mismatched message type: got " + any.type_url() + ", expected " +
                     T::descriptor()->full_name());
  }
  if (!any.UnpackTo(&out)) return MakeError("cannot decode " + T::descriptor()->full_name());
  return out;
}

template <typename T>
Result<T> UnpackPayload(const ::protocol::BaseCommand& command) {
  return UnpackAny<T>(command.data(), command.has_data());
}

}  // namespace brim::management
