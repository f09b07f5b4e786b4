/*
 * Exercises the nested layers of a management message: a payload packed into a BaseCommand, which
 * is packed into a ProtocolMsg and serialised. The round-trip tests build bytes with BuildUnit and
 * take them apart with ParseEnvelope, UnpackCommand and UnpackPayload, where each step works on
 * the result of the one before. Other tests set up messages or raw wire bytes by hand to reach
 * states such as an absent payload, a foreign type or an unknown field. The tests share no state,
 * so their order does not matter.
 */
#include "daemon/protocol/management/unit.h"

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>

#include <set>
#include <string>

namespace brim::management {
namespace {

// Field numbers present on the wire, in order.
std::vector<int> WireFields(const std::string& bytes) {
  google::protobuf::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  std::vector<int> fields;
  // ReadTag gives 0 at the end of the input and also for a malformed tag, so damaged bytes yield a
  // shorter list and no error.
  while (uint32_t tag = in.ReadTag()) {
    // The low three bits of a tag are the wire type and the rest is the field number: 0x12 is 18,
    // and 18 >> 3 gives field 2.
    fields.push_back(static_cast<int>(tag >> 3));
    // The value must be consumed before the next tag can be read. A nested message is skipped
    // whole, so the list holds top-level fields only.
    if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) break;
  }
  return fields;
}

TEST(UnitTest, BuildsThreeLayersAndReadsThemBack) {
  ::protocol::AuthToken token;
  token.set_token("t0k");
  token.set_hostname("desk");
  CommandHeader header{"access", 0, ::protocol::browser_win, "120.0", "ua/1"};
  auto bytes = BuildUnit(::protocol::Notify, 7, ::protocol::AUTH_TOKEN, token, header);
  ASSERT_TRUE(bytes.ok());

  auto envelope = ParseEnvelope(*bytes);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->msgid(), 7u);
  EXPECT_EQ(envelope->action(), ::protocol::Notify);
  EXPECT_EQ(envelope->data().type_url(), "type.googleapis.com/protocol.BaseCommand");

  auto command = UnpackCommand(*envelope);
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command->command(), ::protocol::AUTH_TOKEN);
  EXPECT_EQ(command->token(), "access");
  EXPECT_EQ(command->clienttype(), ::protocol::browser_win);
  EXPECT_EQ(command->browerversion(), "120.0");
  EXPECT_EQ(command->useragent(), "ua/1");
  EXPECT_EQ(command->data().type_url(), "type.googleapis.com/protocol.AuthToken");

  auto payload = UnpackPayload<::protocol::AuthToken>(*command);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->token(), "t0k");
  EXPECT_EQ(payload->hostname(), "desk");
}

TEST(UnitTest, ZeroValuedFieldsAreNotWritten) {
  ::protocol::KickoffUser kick;
  // The payload is empty too, yet data is still written, because the Any around it carries a type
  // URL.
  auto bytes = BuildUnit(::protocol::Notify, 0, ::protocol::INTERRUPT_USER, kick, {});
  ASSERT_TRUE(bytes.ok());
  // ProtocolMsg: action and data only.
  EXPECT_EQ(WireFields(*bytes), (std::vector<int>{2, 5}));
  auto command = UnpackCommand(*ParseEnvelope(*bytes));
  ASSERT_TRUE(command.ok());
  // BaseCommand: command and data only.
  EXPECT_EQ(WireFields(command->SerializeAsString()), (std::vector<int>{1, 4}));

  // Command 0 is the zero value: not on the wire, read back as CLIENT_SPA_REQ.
  ::protocol::Authorization auth;
  auto knock = BuildUnit(::protocol::Notify, 1, ::protocol::CLIENT_SPA_REQ, auth, {"x", 1});
  auto knock_command = UnpackCommand(*ParseEnvelope(*knock));
  ASSERT_TRUE(knock_command.ok());
  auto fields = WireFields(knock_command->SerializeAsString());
  // The header token and the payload put other fields on the wire, so the test looks for field 1
  // alone and does not compare the whole list.
  EXPECT_EQ(std::count(fields.begin(), fields.end(), 1), 0);
  EXPECT_EQ(knock_command->command(), ::protocol::CLIENT_SPA_REQ);
}

TEST(UnitTest, EachReadingStepFailsOnItsOwn) {
  // 1. Not a ProtocolMsg at all.
  EXPECT_FALSE(ParseEnvelope(std::string("\xff\xff\xff\xff", 4)).ok());

  // 2. An envelope without data, and one whose data is not a BaseCommand.
  ::protocol::ProtocolMsg empty;
  empty.set_action(::protocol::Notify);
  EXPECT_FALSE(UnpackCommand(empty).ok());
  ::protocol::ProtocolMsg wrong;
  ::protocol::KickoffUser kick;
  // PackFrom records KickoffUser in the type URL, so data is present and well formed and the type
  // name is the reason for the failure.
  wrong.mutable_data()->PackFrom(kick);
  EXPECT_FALSE(UnpackCommand(wrong).ok());

  // 3. A command whose payload is of another type, or absent.
  ::protocol::BaseCommand command;
  command.set_command(::protocol::AUTH_TOKEN_RESP);
  EXPECT_FALSE(UnpackPayload<::protocol::AuthTokenResp>(command).ok());
  command.mutable_data()->PackFrom(kick);
  auto mismatched = UnpackPayload<::protocol::AuthTokenResp>(command);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_NE(mismatched.message().find("protocol.KickoffUser"), std::string::npos);
  // The command number still says AUTH_TOKEN_RESP, so success here shows that UnpackPayload goes
  // by the type name in data and not by the command number.
  EXPECT_TRUE(UnpackPayload<::protocol::KickoffUser>(command).ok());
}

TEST(UnitTest, TypeUrlPrefixDoesNotMatterOnlyTheName) {
  ::protocol::KickoffUser kick;
  kick.set_message("bye");
  // The second prefix contains a slash of its own, so the name has to be taken after the last
  // slash and not the first.
  for (const std::string prefix : {"type.googleapis.com/", "example.org/x/", "/"}) {
    SCOPED_TRACE(prefix);
    google::protobuf::Any any;
    any.set_type_url(prefix + "protocol.KickoffUser");
    any.set_value(kick.SerializeAsString());
    EXPECT_TRUE(UnpackAny<::protocol::KickoffUser>(any, true).ok());
    EXPECT_FALSE(UnpackAny<::protocol::AuthTokenResp>(any, true).ok());
  }
  google::protobuf::Any suffix_only;
  // The URL ends in the wanted name, but the part after the slash is xprotocol.KickoffUser; a
  // plain suffix comparison would wrongly accept it.
  suffix_only.set_type_url("type.googleapis.com/xprotocol.KickoffUser");
  EXPECT_FALSE(UnpackAny<::protocol::KickoffUser>(suffix_only, true).ok());
}

TEST(UnitTest, UnknownFieldsAreSkipped) {
  ::protocol::AuthorizationResponse response;
  response.set_portal("https://portal");
  std::string bytes = response.SerializeAsString();
  // Field 99, varint 5; then field 100, length-delimited "zz".
  bytes += std::string("\x98\x06\x05", 3);
  // The tag bytes a2 06 decode to 0x22 + 6 * 128 = 802, which is 100 << 3 | 2. The next byte is
  // the length, 2.
  bytes += std::string("\xa2\x06\x02zz", 5);
  ::protocol::AuthorizationResponse read;
  ASSERT_TRUE(read.ParseFromString(bytes));
  EXPECT_EQ(read.portal(), "https://portal");
}

TEST(UnitTest, EnumValuesMatchTheWire) {
  // Round-trip tests cannot notice a renumbered enum, since both directions use the same
  // definition; the literal numbers here can.
  EXPECT_EQ(::protocol::AUTH_TOKEN, 1001);
  EXPECT_EQ(::protocol::BASELINE_RES_UPDATE, 10107);
  EXPECT_EQ(::protocol::RECONNECT_NOTIFY, 10108);
  EXPECT_EQ(::protocol::BROWSER_POLICY_UPDATE, 3001);
  EXPECT_EQ(::protocol::NO_BIZ_LOGIC, 4000);
  EXPECT_EQ(::protocol::Replay, 10);
  EXPECT_EQ(::protocol::browser_win, 5);
  EXPECT_EQ(::protocol::KickoffUser::KICKOFF_TUNNEL, 2);
  EXPECT_EQ(::protocol::BrowserPolicyUpdate::BROWER_UPDATE, 9);
  // The browser version field keeps its historical spelling on the wire.
  EXPECT_NE(::protocol::BaseCommand::descriptor()->FindFieldByName("browerVersion"), nullptr);
}

}  // namespace
}  // namespace brim::management
