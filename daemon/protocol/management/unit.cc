/*
 * Builds and reads the nested messages of the protocol. BuildUnit puts the payload and header
 * values into a command and leaves the outer layer to BuildEnvelope; a reader goes the other way,
 * through ParseEnvelope, UnpackCommand and then UnpackPayload.
 */
#include "daemon/protocol/management/unit.h"

namespace brim::management {

Result<std::string> BuildEnvelope(::protocol::Action action, uint64_t msg_id,
                                  const ::protocol::BaseCommand& command) {
  ::protocol::ProtocolMsg msg;
  msg.set_msgid(msg_id);
  msg.set_action(action);
  if (!msg.mutable_data()->PackFrom(command)) return MakeError("cannot pack command");
  std::string out;
  if (!msg.SerializeToString(&out)) return MakeError("cannot serialise message");
  return out;
}

Result<std::string> BuildUnit(::protocol::Action action, uint64_t msg_id,
                              ::protocol::Commands command,
                              const google::protobuf::Message& payload,
                              const CommandHeader& header) {
  ::protocol::BaseCommand cmd;
  cmd.set_command(command);
  cmd.set_token(header.token);
  cmd.set_reqno(header.req_no);
  cmd.set_clienttype(header.client_type);
  cmd.set_browerversion(header.browser_version);
  cmd.set_useragent(header.user_agent);
  // PackFrom also records the payload's type name, which UnpackAny later compares with the type it
  // is asked for.
  if (!cmd.mutable_data()->PackFrom(payload)) return MakeError("cannot pack payload");
  return BuildEnvelope(action, msg_id, cmd);
}

Result<::protocol::ProtocolMsg> ParseEnvelope(std::string_view bytes) {
  ::protocol::ProtocolMsg msg;
  if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return MakeError("proto: cannot parse invalid wire-format data");
  }
  return msg;
}

Result<::protocol::BaseCommand> UnpackCommand(const ::protocol::ProtocolMsg& envelope) {
  // Passing has_data() lets an envelope without a command fail with its own message instead of as
  // a type mismatch.
  return UnpackAny<::protocol::BaseCommand>(envelope.data(), envelope.has_data());
}

}  // namespace brim::management
