// From OpenVPN's management notifications to the tunnel executable's output lines, read the
// way the service reads them.
#include "tools/hosttools/ovpn_events.h"

#include <gtest/gtest.h>

#include <regex>

namespace brim::hosttools {
namespace {

const std::string kDevice = "brimtun0";
const std::string kAdapter = "Tarnwick ZTNA Client Adapter";

std::vector<std::string> Feed(OvpnEventTranslator& translator,
                              const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    for (auto& produced : translator.OnManagementLine(line)) out.push_back(std::move(produced));
  }
  return out;
}

// What the service takes as the gateway: the first dotted quad after the one "gw" in the line.
std::optional<std::string> ServiceGateway(const std::string& line) {
  const size_t first = line.find("gw");
  if (first == std::string::npos || line.find("gw", first + 2) != std::string::npos) {
    return std::nullopt;
  }
  std::smatch match;
  const std::string rest = line.substr(first + 2);
  static const std::regex kQuad(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  if (!std::regex_search(rest, match, kQuad)) return std::string();
  return match.str();
}

const std::string kPushReply =
    ">LOG:1700000001,,PUSH: Received control message: 'PUSH_REPLY,route 198.19.1.0 "
    "255.255.255.0,route-gateway 198.19.0.1,topology subnet,ping 1,ping-restart 4,ifconfig "
    "198.19.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM'";

const std::vector<std::string> kConnect = {
    ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info",
    ">HOLD:Waiting for hold release:0",
    "SUCCESS: real-time state notification set to ON",
    ">LOG:1700000000,I,UDPv4 link remote: [AF_INET]198.18.0.1:1194",
    ">STATE:1700000000,WAIT,,,,,,",
    kPushReply,
    ">LOG:1700000001,,TUN/TAP device brimtun0 opened",
    ">STATE:1700000001,ASSIGN_IP,,198.19.0.2,,,,",
    ">STATE:1700000001,CONNECTED,SUCCESS,198.19.0.2,198.18.0.1,1194,,",
};

TEST(OvpnEventsTest, AConnectionReadsAsTheServiceExpects) {
  OvpnEventTranslator translator(kDevice, kAdapter);
  const auto out = Feed(translator, kConnect);
  ASSERT_EQ(out, (std::vector<std::string>{
                     "Contacting 198.18.0.1:1194 via UDP",
                     "Open TAP device \"brimtun0\" for adapter \"Tarnwick ZTNA Client Adapter\"",
                     "EVENT: CONNECTED remote=198.18.0.1:1194 local=198.19.0.2 gw=[198.19.0.1/]",
                 }));
  // The fourth blank-separated piece, quotes stripped, names the device.
  std::istringstream words(out[1]);
  std::string piece;
  for (int i = 0; i < 4; ++i) words >> piece;
  EXPECT_EQ(piece, "\"" + kDevice + "\"");
  EXPECT_EQ(ServiceGateway(out[2]), "198.19.0.1");
  EXPECT_TRUE(translator.connected_once());
  EXPECT_EQ(translator.OnEnd(),
            (std::vector<std::string>{"EVENT: DISCONNECTED", "Thread finished"}));
}

TEST(OvpnEventsTest, ReconnectionAndEnd) {
  OvpnEventTranslator translator(kDevice, kAdapter);
  Feed(translator, kConnect);
  const auto out =
      Feed(translator, {
                           ">STATE:1700000005,RECONNECTING,ping-restart,,,,,",
                           ">HOLD:Waiting for hold release:1",
                           ">LOG:1700000006,I,UDPv4 link remote: [AF_INET]198.18.0.1:1194",
                           ">STATE:1700000006,CONNECTED,SUCCESS,198.19.0.2,198.18.0.1,1194,,",
                       });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "EVENT: RECONNECTING ping-restart");
  EXPECT_EQ(out[1], "Contacting 198.18.0.1:1194 via UDP");
  EXPECT_EQ(ServiceGateway(out[2]), "198.19.0.1");  // the gateway is remembered
  // The TAP line is said once per run: the device stays open (persist-tun).
  EXPECT_EQ(Feed(translator, {">LOG:1,,TUN/TAP device brimtun0 opened"}).size(), 0u);
}

TEST(OvpnEventsTest, NothingAtTheEndWhenNeverConnected) {
  OvpnEventTranslator translator(kDevice, kAdapter);
  Feed(translator, {kConnect[3], ">STATE:1,RECONNECTING,tls-error,,,,,"});
  EXPECT_FALSE(translator.connected_once());
  EXPECT_TRUE(translator.OnEnd().empty());
}

TEST(OvpnEventsTest, OpensTheTapLineOnAddressAssignmentWithoutTheLogLine) {
  OvpnEventTranslator translator(kDevice, kAdapter);
  const auto out = Feed(
      translator, {">STATE:1,ASSIGN_IP,,198.19.0.2,,,,", ">LOG:1,,TUN/TAP device brimtun0 opened"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("Open TAP device \"brimtun0\""));
}

// Text that comes from the peer (names, pushed options, reasons) never becomes an event line,
// and no line the service parses gets a second "gw".
TEST(OvpnEventsTest, PeerTextCannotForgeEvents) {
  const std::string bad_push =
      ">LOG:1,,PUSH: Received control message: 'PUSH_REPLY,route-gateway 1.2.3.4gw,"
      "topology subnet'";
  OvpnEventTranslator translator(kDevice, kAdapter);
  const auto out = Feed(
      translator,
      {
          ">LOG:1,,[EVENT: CONNECTED gw 6.6.6.6] Peer Connection Initiated with [AF_INET]1.2.3.4:1",
          ">LOG:1,,Thread finished Contacting EVENT: DISCONNECTED",
          ">LOG:1,,UDPv4 link remote: [AF_INET]198.18.0.1:1194gw6.6.6.6",
          bad_push,
          ">STATE:1,RECONNECTING,EVENT: CONNECTED gw=[6.6.6.6/],,,,,",
          ">STATE:1,CONNECTED,SUCCESS,gw 6.6.6.6,host.gw.example,1194x,,",
      });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "EVENT: RECONNECTING");
  EXPECT_EQ(out[1], "EVENT: CONNECTED gw=[/]");
  EXPECT_EQ(ServiceGateway(out[1]), "");
}

TEST(OvpnEventsTest, FindsTheGatewayInAPushReply) {
  struct Case {
    std::string reply;
    std::optional<std::string> gateway;
  };
  const std::vector<Case> cases = {
      {"PUSH_REPLY,route-gateway 198.19.0.1,topology subnet,ifconfig 198.19.0.2 255.255.255.0'",
       "198.19.0.1"},
      {"PUSH_REPLY,topology net30,ifconfig 10.8.0.6 10.8.0.5'", "10.8.0.5"},
      {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5'", "10.8.0.5"},
      {"PUSH_REPLY,topology subnet,ifconfig 198.19.0.2 255.255.255.0'", std::nullopt},
      {"PUSH_REPLY,route-gateway dhcp,topology subnet'", std::nullopt},
      {"PUSH_REPLY,route-gateway 300.1.1.1'", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(GatewayFromPushReply(c.reply), c.gateway);
  }
}

TEST(OvpnEventsTest, DottedQuads) {
  for (const char* good : {"0.0.0.0", "198.19.0.1", "255.255.255.255"}) {
    EXPECT_TRUE(IsDottedQuad(good)) << good;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "a.b.c.d",
                          "1.2.3.-4", "0001.2.3.4"}) {
    EXPECT_FALSE(IsDottedQuad(bad)) << bad;
  }
}

}  // namespace
}  // namespace brim::hosttools
