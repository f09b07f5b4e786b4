/*
 * Checks how the resolver judges a single DNS query, without opening a socket or starting a
 * server. Packets built by the test peer's MakeQuery go into decideQuery together with a context
 * of application names, gateway data and upstream servers. The Decision that comes back is
 * compared field by field, and a local reply is parsed again with ReadMessage, which shares no
 * code with the resolver. The name matching in isApp is also tested directly. Log lines are
 * returned as notes, so their exact wording is part of what is tested.
 */
#include "daemon/service/dns/handler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/daemon/service/dns/dns_peer.h"

namespace brim::dns {
namespace {

using constant::ConnectionState;
using dnstest::MakeQuery;
using dnstest::ReadMessage;

// Level and text must both match exactly, while the position and any further notes are ignored.
// Tests that care about the number or order of notes index the vector instead.
bool HasNote(const Decision& d, logger::Level level, const std::string& text) {
  for (const auto& note : d.notes) {
    if (note.level == level && note.text == text) return true;
  }
  return false;
}

// A healthy state: tunnel up, virtual address known, two upstreams. The gateway's name is listed
// as an application and also fits the wildcard, so only the rule for its own name can keep it out
// of the tunnel. Each call builds a new context, which a test may change freely.
QueryContext Context() {
  QueryContext c;
  c.app_domains = std::make_shared<const std::map<std::string, int>>(std::map<std::string, int>{
      {"*.corp.example", 1}, {"intranet.example", 1}, {"gw.corp.example", 1}});
  c.server_address = "gw.corp.example";
  c.vpn_server_ip = "10.8.0.1";
  c.vpn_state = ConnectionState::Connected;
  c.upstream = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"192.168.1.1", "192.168.1.2"});
  return c;
}

TEST(IsAppTest, ExactServerNameAndWildcardSuffix) {
  const std::map<std::string, int> apps = {{"*.corp.example", 1}, {"intranet.example", 1}};
  struct Case {
    std::string name;
    bool expected;
  };
  // The wildcard behaves as a suffix without its dot: "*.corp.example" takes "corp.example" itself
  // and also "xcorp.example", which ends in the same letters. Matching is case-sensitive, so
  // "A.CORP.EXAMPLE" is no application.
  const Case cases[] = {
      {"intranet.example", true}, {"a.corp.example", true},   {"corp.example", true},
      {"xcorp.example", true},    {"a.b.corp.example", true}, {"Intranet.example", false},
      {"A.CORP.EXAMPLE", false},  {"corp.exampl", false},     {"other.example", false},
      {"gw.corp.example", false},  // the gateway's own name, listed or not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Note> notes;
    EXPECT_EQ(isApp(c.name, apps, "gw.corp.example", notes), c.expected);
  }
  std::vector<Note> notes;
  EXPECT_FALSE(isApp("gw.corp.example", apps, "gw.corp.example", notes));
  // The name also fits "*.corp.example", but the single note shows that the gateway check ends the
  // search before any wildcard is logged.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "local dns收到了portal的dns解析请求,响应不是4层应用。");
}

TEST(IsAppTest, EveryMatchingWildcardIsLoggedAndExactStopsEarly) {
  // The bare "*" must not count as a wildcard: it would fit every name, yet "b.corp.example"
  // yields two notes. They come in the map's key order, "*.corp.example" before "*.example".
  const std::map<std::string, int> apps = {
      {"*.example", 1}, {"*.corp.example", 1}, {"a.corp.example", 1}, {"*", 1}, {"*x", 1}};
  std::vector<Note> notes;
  EXPECT_TRUE(isApp("b.corp.example", apps, "", notes));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].text, "请求的是4层域名类型应用：*.corp.example");
  EXPECT_EQ(notes[1].text, "请求的是4层域名类型应用：*.example");
  notes.clear();
  EXPECT_TRUE(isApp("a.corp.example", apps, "", notes));
  // "a.corp.example" sorts after the wildcards that also fit it, so a single note means the exact
  // lookup runs before the wildcard scan.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].text, "请求的是4层域名类型应用：a.corp.example");
}

TEST(DecideQueryTest, LocalAnswersAndForwardingTable) {
  struct Case {
    std::string label;
    dnstest::Bytes query;
    Verdict verdict;
    std::vector<std::string> servers;
    bool to_gateway;
  };
  const std::vector<std::string> upstream = {"192.168.1.1", "192.168.1.2"};
  // PTR queries are answered here whatever the name, even for an application. An application name
  // goes to the gateway address alone, with no upstream to fall back on. "localhost" and
  // "localhost." encode to the same bytes, since the wire form has no trailing dot. The last two
  // rows fail at different points: three bytes are less than the 12-byte header, while the other
  // has a full header with QDCOUNT 1 and nothing after it.
  const Case cases[] = {
      {"ptr", MakeQuery(1, "4.3.2.1.in-addr.arpa", 12), Verdict::kAnswer, {}, false},
      {"ptr of an app name", MakeQuery(1, "a.corp.example", 12), Verdict::kAnswer, {}, false},
      {"localhost", MakeQuery(2, "localhost"), Verdict::kAnswer, {}, false},
      {"localhost.", MakeQuery(2, "localhost."), Verdict::kAnswer, {}, false},
      {"localhost AAAA", MakeQuery(2, "localhost", 28), Verdict::kAnswer, {}, false},
      {"upper-case localhost is not local", MakeQuery(2, "LOCALHOST"), Verdict::kForward, upstream,
       false},
      {"wildcard app", MakeQuery(3, "a.corp.example"), Verdict::kForward, {"10.8.0.1"}, true},
      {"exact app", MakeQuery(3, "intranet.example."), Verdict::kForward, {"10.8.0.1"}, true},
      {"gateway's own name", MakeQuery(4, "gw.corp.example"), Verdict::kForward, upstream, false},
      {"other name", MakeQuery(5, "www.example.org"), Verdict::kForward, upstream, false},
      {"no question",
       MakeQuery(6, std::vector<dnstest::QuestionSpec>{}),
       Verdict::kDrop,
       {},
       false},
      {"garbage", dnstest::Bytes{1, 2, 3}, Verdict::kDrop, {}, false},
      {"header only, one question promised",
       dnstest::Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
       Verdict::kDrop,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Decision d = decideQuery(c.query, Context());
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.servers, c.servers);
    EXPECT_EQ(d.to_gateway, c.to_gateway);
  }
  // The QR bit set: a response sent to the resolver is never forwarded or answered.
  auto response = MakeQuery(8, "www.example.org");
  // Byte 2 is the high half of the flags, after the two id bytes; 0x80 there turns 0x0100 into
  // 0x8100.
  response[2] |= 0x80;
  EXPECT_EQ(decideQuery(response, Context()).verdict, Verdict::kDrop);
}

TEST(DecideQueryTest, LocalRepliesCarryTheQuestionAndFlags) {
  // RD and CD set: both copied for a standard query.
  Decision ptr = decideQuery(MakeQuery(0x1234, "4.3.2.1.in-addr.arpa", 12, 0x0110), Context());
  ASSERT_EQ(ptr.verdict, Verdict::kAnswer);
  auto reply = ReadMessage(ptr.reply);
  // ReadMessage gives nothing for fewer than 12 bytes, so this stops the test before an empty
  // reply is dereferenced.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 0x1234);
  EXPECT_EQ(reply->flags & 0x8000, 0x8000);  // response
  EXPECT_EQ(reply->flags & 0x0100, 0x0100);  // RD
  EXPECT_EQ(reply->flags & 0x0010, 0x0010);  // CD
  // Response code 3 is NXDOMAIN: a reverse lookup is told that the name does not exist, with no
  // answer records.
  EXPECT_EQ(reply->rcode, 3);
  EXPECT_EQ(reply->qname, "4.3.2.1.in-addr.arpa");
  EXPECT_EQ(reply->qtype, 12);
  EXPECT_TRUE(reply->answers.empty());
  EXPECT_TRUE(HasNote(ptr, logger::Level::kWarn, "收到了逆向解析请求：4.3.2.1.in-addr.arpa"));

  for (const std::string name : {"localhost", "localhost."}) {
    SCOPED_TRACE(name);
    Decision local = decideQuery(MakeQuery(0x4321, name), Context());
    ASSERT_EQ(local.verdict, Verdict::kAnswer);
    auto answer = ReadMessage(local.reply);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 0x4321);
    EXPECT_EQ(answer->rcode, 0);
    ASSERT_EQ(answer->answers.size(), 1u);
    EXPECT_EQ(answer->answers[0].address, "127.0.0.1");
    EXPECT_EQ(answer->answers[0].ttl, 3600u);
    EXPECT_EQ(answer->answers[0].klass, 1);
    // The note carries the name without a trailing dot for both spellings.
    EXPECT_TRUE(HasNote(local, logger::Level::kWarn, "收到了localhost的域名解析请求：localhost"));
  }
  // Opcode other than a standard query: RD is not copied.
  Decision status = decideQuery(MakeQuery(9, "localhost", 1, 0x1100), Context());
  auto other = ReadMessage(status.reply);
  ASSERT_TRUE(other);
  // The opcode sits in bits 11 to 14, hence the mask 0x7800. The query's 0x1100 is opcode 2 (2 <<
  // 11 = 0x1000) plus RD (0x0100); only the opcode may come back.
  EXPECT_EQ(other->flags & 0x7800, 0x1000);
  EXPECT_EQ(other->flags & 0x0100, 0);
  // An opcode no standard assigns (10) is copied all the same.
  Decision unassigned = decideQuery(MakeQuery(10, "localhost", 1, 0x5100), Context());
  auto copied = ReadMessage(unassigned.reply);
  ASSERT_TRUE(copied);
  // 10 << 11 is 0x5000, so the reply repeats the opcode from 0x5100.
  EXPECT_EQ(copied->flags & 0x7800, 0x5000);
}

TEST(DecideQueryTest, NotesAndFallbacks) {
  QueryContext c = Context();
  // Two conditions at once, each with its own note. The drop comes from the missing gateway
  // address, not from the tunnel state: with an address set, an application query is still
  // forwarded while the tunnel is down.
  c.vpn_state = ConnectionState::Disconnected;
  c.vpn_server_ip.clear();
  Decision d = decideQuery(MakeQuery(1, "a.corp.example"), c);
  EXPECT_EQ(d.verdict, Verdict::kDrop);
  EXPECT_TRUE(HasNote(d, logger::Level::kError, "隧道未启动，但收到了发给local dns服务的请求"));
  EXPECT_TRUE(HasNote(d, logger::Level::kError, "隧道状态为已启动，但是未获取到vpn服务端虚ip。"));

  // This name is no application, so the cleared gateway address no longer matters and the upstream
  // list decides. A null list selects the built-in servers.
  c.upstream = nullptr;
  d = decideQuery(MakeQuery(1, "www.example.org"), c);
  EXPECT_EQ(d.servers, (std::vector<std::string>{"180.76.76.76", "8.8.8.8"}));
  EXPECT_TRUE(HasNote(d, logger::Level::kWarn,
                      "dns而配置为空，设置默认的dns服务器地址为：[180.76.76.76 8.8.8.8]"));
  // A list that exists but is empty must select the same two defaults as a null one.
  c.upstream = std::make_shared<const std::vector<std::string>>();
  EXPECT_EQ(decideQuery(MakeQuery(1, "www.example.org"), c).servers.size(), 2u);

  // With several questions the first one names the query. The note lists all of them, with the
  // trailing dot that `d.name` leaves out.
  d = decideQuery(dnstest::MakeQuery(2, {{"www.example.org", 1, 1}, {"b.example", 28, 1}}),
                  Context());
  EXPECT_EQ(d.name, "www.example.org");
  EXPECT_TRUE(HasNote(d, logger::Level::kError,
                      "dns请求的域名为多个：[{Name:www.example.org. Qtype:1 Qclass:1} "
                      "{Name:b.example. Qtype:28 Qclass:1}]"));
  // A query without a question is dropped, but it must still leave an error note.
  EXPECT_TRUE(HasNote(decideQuery(MakeQuery(3, std::vector<dnstest::QuestionSpec>{}), Context()),
                      logger::Level::kError, "要解析的域名为空。"));
}

}  // namespace
}  // namespace brim::dns
