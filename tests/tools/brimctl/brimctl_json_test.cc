// brimctl's JSON style, case by case: keys, enumeration names, numbers, unset and unreadable
// values, and the error object made from what was said on standard error.
#include <gtest/gtest.h>

#include <limits>

#include "daemon/protocol/client/client.pb.h"
#include "tools/brimctl/args.h"
#include "tools/brimctl/errors.h"
#include "tools/brimctl/json_out.h"

namespace brim::ctl {
namespace {

TEST(JsonKeyTest, SchemaFieldNamesBecomeCamelCase) {
  struct Case {
    const char* field;
    const char* key;
  } cases[] = {
      {"machine_id", "machineId"},
      {"repair_link", "repairLink"},
      {"vpnState", "vpnState"},
      {"Index", "index"},
      {"IPv4", "ipv4"},
      {"MacAddress", "macAddress"},
      {"DNS1", "dns1"},
      {"DHCP", "dhcp"},
      {"SSID", "ssid"},
      {"Count", "count"},
      {"wifiInfo", "wifiInfo"},
      {"HTTPServer", "httpServer"},
      {"_odd__name_", "oddName"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonKey(c.field), c.key) << c.field;
}

TEST(EnumNameTest, SharedPrefixDroppedSameSpellingEverywhere) {
  struct Case {
    const google::protobuf::EnumValueDescriptor* value;
    const char* name;
  } cases[] = {
      {::client::ConnectionState_descriptor()->FindValueByNumber(1), "Connected"},
      {::client::UserLoginState_descriptor()->FindValueByNumber(2), "LogingIn"},
      {::client::NetworkInspectItemEnum_descriptor()->FindValueByNumber(1), "GatewayResolve"},
      {::client::NetworkInspectGroupEnum_descriptor()->FindValueByNumber(3), "Proxy"},
      {::client::BaselineCheckState_descriptor()->FindValueByNumber(1), "Pass"},
      {::client::LogMsg::LogMsgType_descriptor()->FindValueByNumber(1), "AccessLog"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.value, nullptr) << c.name;
    EXPECT_EQ(EnumName(*c.value), c.name) << c.value->name();
  }
}

TEST(ToJsonTest, EveryFieldInSchemaOrderWithItsJsonType) {
  ::client::NetAdapterCollection adapters;
  auto* adapter = adapters.add_adapters();
  adapter->set_index(7);
  adapter->set_name("eth0");
  adapter->set_dhcp(true);
  ::client::NetAdapter* with_wifi = adapters.add_adapters();
  with_wifi->mutable_wifiinfo()->set_ssid("lab");
  with_wifi->mutable_wifiinfo()->set_level(-40);
  const Json out = ToJson(adapters);
  EXPECT_EQ(JsonLine(out["adapters"][0]),
            R"({"index":7,"name":"eth0","ipv4":"","ipv6":"","macAddress":"","gateway":"",)"
            R"("dns1":"","dns2":"","dhcp":true,"primary":false,"type":"","wifiInfo":null})");
  EXPECT_EQ(JsonLine(out["adapters"][1]["wifiInfo"]), R"({"ssid":"lab","auth":"","level":-40})");

  // 64-bit counters stay numbers, exactly, also beyond what a double holds.
  ::client::NetworkState stats;
  stats.set_bytesin(std::numeric_limits<std::uint64_t>::max());
  stats.set_bytesout(9007199254740993ULL);
  stats.set_ping(-1);
  EXPECT_EQ(JsonLine(ToJson(stats)),
            R"({"bytesOut":9007199254740993,"bytesIn":18446744073709551615,"ping":-1})");

  // An enumeration value the schema does not name (an open enumeration) stays its number.
  ::client::NetworkInspectItem item;
  item.set_group(static_cast<::client::NetworkInspectGroupEnum>(2));
  item.set_name(::client::InspectItem_Gateway_Connection);
  const Json inspect = ToJson(item);
  EXPECT_EQ(inspect["group"], 2);
  EXPECT_EQ(inspect["name"], "GatewayConnection");

  ::client::BaselineItem baseline;
  baseline.set_rule_id("R1");
  baseline.add_param("a");
  baseline.add_param("b");
  const Json rule = ToJson(baseline);
  EXPECT_EQ(rule["ruleId"], "R1");
  EXPECT_EQ(JsonLine(rule["param"]), R"(["a","b"])");
  EXPECT_EQ(JsonLine(rule["os"]), "[]");
}

// Texts come from the gateway and the machine: what is not UTF-8 is replaced, never thrown on,
// and a line break inside a value never breaks the one-value-a-line output.
TEST(ToJsonTest, UnreadableAndMultiLineTextsStayOneLine) {
  ::client::ServerAddress address;
  address.set_server(std::string("gw\xff\xfe\n\"x\"", 8));
  const std::string line = JsonLine(ToJson(address));
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  const Json back = Json::parse(line);
  EXPECT_EQ(back["server"], "gw\xEF\xBF\xBD\xEF\xBF\xBD\n\"x\"");
}

TEST(ErrorFromMessagesTest, LastLineOfBrimctlIsTheErrorWhatFollowsTheHint) {
  struct Case {
    const char* said;
    int exit_code;
    const char* error;
    const char* hint;
  } cases[] = {
      {"brimctl set-server-address: \"gw\" has no port\nusage: brimctl set-server-address <s>\n",
       kExitUsage, "brimctl set-server-address: \"gw\" has no port",
       "usage: brimctl set-server-address <s>"},
      {"brimctl: unknown option --jsno\ndid you mean --json?\nusage: brimctl status\n", kExitUsage,
       "unknown option --jsno", "did you mean --json?; usage: brimctl status"},
      // Progress lines before the failure are not the error.
      {"[1/3] gateway 1.2.3.4:5: 200 ok\nbrimctl up: cannot read a token from /x\n", kExitUsage,
       "brimctl up: cannot read a token from /x",
       "`brimctl help` shows the commands and their arguments"},
      {"", kExitRpcError, "failed", ""},
      {"something else\n", kExitFailedCode, "something else", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const Json error = ErrorFromMessages(c.said, c.exit_code);
    EXPECT_EQ(error["error"], c.error);
    EXPECT_EQ(error["hint"], c.hint);
    EXPECT_EQ(error["code"], c.exit_code);
    EXPECT_EQ(error.size(), 3U);
  }
}

// What the control API can carry: protobuf strings must be UTF-8, and a call with anything else
// fails without a word of why, so brimctl refuses it first.
TEST(IsUtf8Test, WellFormedOnly) {
  struct Case {
    std::string text;
    bool utf8;
  } cases[] = {
      {"", true},
      {"gw.example.test", true},
      {"服务器地址不能为空", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xFF", false},              // never a lead byte
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong slash
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE6\x9C", false},          // cut short
      {"a\x80", false},             // a continuation without a lead
  };
  for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace brim::ctl
