// The doctor's decisions, one table per check, and its two renderings.
#include "tools/brimctl/doctor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brim::ctl::doctor {
namespace {

using V = Verdict;

// The defaulted last argument makes a local rule; the tables pass true for one that group policy
// set.
NrptRule Rule(std::string key, std::vector<std::string> names, std::string servers,
              bool policy = false) {
  return {std::move(key), std::move(names), std::move(servers), policy};
}

// Only a piece of the reason is compared, so a table pins the fact that decides a case and leaves
// the rest of the wording free.
struct Expect {
  V verdict;
  std::string in_reason;  // a piece the reason must hold ("" for none)
};

// Verdicts are compared by name so that a failure prints words. An empty piece is found at
// position 0 and matches any reason. The last line holds for each table row: a passing finding has
// no remedy, and a warning or failure must have one.
void ExpectFinding(const Finding& got, const Expect& want) {
  EXPECT_EQ(VerdictName(got.verdict), std::string(VerdictName(want.verdict))) << got.reason;
  EXPECT_NE(got.reason.find(want.in_reason), std::string::npos) << got.reason;
  EXPECT_EQ(got.remedy.empty(), got.verdict == V::kPass) << got.remedy;
}

// A leading dot covers the namespace itself and everything below it, at label borders only:
// ".corp.example" takes "a.corp.example" but not "xcorp.example". Without the dot only the exact
// name matches. Case and a final dot in the name are ignored, "." takes every name, and an empty
// rule takes none.
TEST(DoctorRules, RuleCoversNamesAsWindowsMatchesThem) {
  const struct {
    const char* rule;
    const char* name;
    bool covers;
  } cases[] = {
      {".", "anything.example", true},
      {".corp.example", "a.corp.example", true},
      {".corp.example", "corp.example", true},
      {".corp.example", "A.CORP.Example.", true},
      {".corp.example", "xcorp.example", false},
      {"intranet.example", "intranet.example", true},
      {"intranet.example", "a.intranet.example", false},
      {"", "a.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " / " + c.name);
    EXPECT_EQ(RuleCovers(c.rule, c.name), c.covers);
  }
}

// NrptFacts is filled by position: Windows version, rules, read error, the tunnel's DNS server,
// tunnel state. Reordering its fields would shift the values in these tables, and where the types
// agree the compiler would not notice.
TEST(DoctorRules, GroupPolicyRulesOverrideOursWherever) {
  const auto ours = Rule("brim_nrpt.corp.example", {".corp.example"}, "10.8.0.1");
  // A policy rule fails the check whether or not it covers the service's names and whether or not
  // a tunnel is up. On Windows 7 the same kind of rule only warns, since the service uses its
  // local resolver there. An unreadable table warns too: not knowing is not a pass.
  const struct {
    const char* what;
    NrptFacts facts;
    Expect want;
  } cases[] = {
      {"none", {"10", {ours}, "", "10.8.0.1", "Connected"}, {V::kPass, "no group-policy"}},
      {"one covering our names",
       {"10",
        {ours, Rule("{GUID-1}", {".corp.example"}, "192.0.2.53", true)},
        "",
        "10.8.0.1",
        "Connected"},
       {V::kFail, "the service's .corp.example"}},
      // Windows ignores the whole local table while any policy rule exists.
      {"one for other names, tunnel down",
       {"10", {Rule("{GUID-2}", {".other.example"}, "192.0.2.53", true)}, "", "", "Disconnected"},
       {V::kFail, "{GUID-2} (.other.example -> 192.0.2.53)"}},
      {"Windows 7: only bypasses the resolver",
       {"7", {Rule("{GUID-3}", {".corp.example"}, "192.0.2.53", true)}, "", "", "Disconnected"},
       {V::kWarn, "bypass the local resolver"}},
      {"unreadable", {"10", {}, "access denied", "", "Disconnected"}, {V::kWarn, "access denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFinding(DecideGroupPolicyRules(c.facts), c.want);
  }
}

TEST(DoctorRules, LocalRulesOursStaleAndForeign) {
  // The service's keys are "brim_nrpt" followed by the namespace as it stands, dot included. That
  // gives "brim_nrpt.corp.example" here and "brim_nrptintranet.example" for the exact name below.
  // The prefix decides whose rule it is, in either case of letters.
  const auto ours = Rule("brim_nrpt.corp.example", {".corp.example"}, "10.8.0.1");
  const auto exact = Rule("brim_nrptintranet.example", {"intranet.example"}, "10.8.0.1");
  const struct {
    const char* what;
    NrptFacts facts;
    Expect want;
  } cases[] = {
      {"no rules, tunnel down", {"10", {}, "", "", "Disconnected"}, {V::kPass, "no rules"}},
      {"ours only, to the tunnel's server",
       {"10", {ours, exact}, "", "10.8.0.1", "Connected"},
       {V::kPass, "2 rules of the service"}},
      {"key named in capitals is still ours",
       {"10", {Rule("BRIM_NRPTx.example", {"x.example"}, "10.8.0.1")}, "", "10.8.0.1", "Connected"},
       {V::kPass, "1 rule"}},
      {"stale: a server that is no longer the tunnel's",
       {"10",
        {Rule("brim_nrpt.corp.example", {".corp.example"}, "10.9.0.1")},
        "",
        "10.8.0.1",
        "Connected"},
       {V::kFail, "stale rule brim_nrpt.corp.example (.corp.example -> 10.9.0.1)"}},
      {"stale: left with a server after the tunnel went down",
       {"10", {ours}, "", "", "Disconnected"},
       {V::kFail, "the tunnel is Disconnected"}},
      {"prepared while connecting",
       {"10", {Rule("brim_nrptx", {"x"}, "")}, "", "", "Connecting"},
       {V::kPass, "being prepared"}},
      {"prepared and left after a failed start",
       {"10", {Rule("brim_nrptx", {"x"}, "")}, "", "", "Failed"},
       {V::kWarn, "never finished"}},
      {"no server though the tunnel is up",
       {"10", {Rule("brim_nrptx", {"x"}, "")}, "", "10.8.0.1", "Connected"},
       {V::kFail, "has no server"}},
      {"foreign rule for the same names",
       {"10", {ours, Rule("vendor", {".corp.example"}, "192.0.2.1")}, "", "10.8.0.1", "Connected"},
       {V::kFail, "foreign rule vendor"}},
      {"foreign rule inside our namespace",
       {"10",
        {ours, Rule("vendor", {"db.corp.example"}, "192.0.2.1")},
        "",
        "10.8.0.1",
        "Connected"},
       {V::kFail, "takes the service's .corp.example"}},
      {"foreign rule wider than ours loses to it",
       {"10", {ours, Rule("vendor", {".example"}, "192.0.2.1")}, "", "10.8.0.1", "Connected"},
       {V::kPass, "1 rule"}},
      {"Windows 7 writes no rules", {"7", {ours}, "", "", "Disconnected"}, {V::kWarn, "Windows 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFinding(DecideLocalRules(c.facts), c.want);
  }
}

// A catch-all is a rule for ".", which sends every lookup to its server. If that server is dead,
// no name resolves at all, so the check weighs the rule together with a probe of the server.
TEST(DoctorRules, CatchAllToADeadServer) {
  // The probe's fields are: asked, answered, reply code, error text, name asked for. `answered`
  // carries code 3 on purpose: a server that returns an error code is still alive.
  DnsProbe silent{true, false, 0, "no answer within 2 s", "x"};
  DnsProbe answered{true, true, 3, "", "x"};
  // The silent server in the first row does no harm because no rule there is for ".". A server
  // that is no longer the tunnel's fails without a probe, as does a rule with no server. A foreign
  // server is never asked, so the most that can be said is a warning.
  const struct {
    const char* what;
    CatchAllFacts facts;
    Expect want;
  } cases[] = {
      {"none",
       {{Rule("brim_nrptx", {"x"}, "10.8.0.1")}, "10.8.0.1", silent},
       {V::kPass, "no catch-all"}},
      {"to the tunnel's server, which does not answer",
       {{Rule("brim_nrpt.", {"."}, "10.8.0.1")}, "10.8.0.1", silent},
       {V::kFail, "does not answer (no answer within 2 s)"}},
      {"to the tunnel's server, which answers",
       {{Rule("brim_nrpt.", {"."}, "10.8.0.1")}, "10.8.0.1", answered},
       {V::kPass, "no catch-all"}},
      {"ours, to an old tunnel's server",
       {{Rule("brim_nrpt.", {"."}, "10.9.0.1")}, "", {}},
       {V::kFail, "no longer the tunnel's"}},
      {"foreign, to a server brimctl does not ask",
       {{Rule("{GP}", {"."}, "198.51.100.9", true)}, "10.8.0.1", {}},
       {V::kWarn, "not asked"}},
      {"without a server", {{Rule("vendor", {"."}, "")}, "", {}}, {V::kFail, "has none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFinding(DecideCatchAll(c.facts), c.want);
  }
}

TEST(DoctorResolver, PortFiftyThreeOnWindowsSeven) {
  // The second field is the resolver's state as the service reports it: 0 could not bind at
  // start-up, 1 idle, 2 running, -1 unknown. The flag after the port says that brimctl tried to
  // bind the port itself, and the text after it is the error it got, empty when the port was free.
  // "permission denied" says nothing about whether the port is taken, so it warns instead of
  // failing.
  const struct {
    const char* what;
    LocalResolverFacts facts;
    Expect want;
  } cases[] = {
      {"not Windows 7", {"10", 1, 53, false, "", {}}, {V::kPass, "NRPT rules"}},
      {"running", {"7", 2, 53, false, "", {}}, {V::kPass, "serves UDP port 53"}},
      {"busy at start-up, owner known",
       {"7", 0, 53, false, "", {{1234, "dnsmasq.exe"}}},
       {V::kFail, "held by dnsmasq.exe, pid 1234"}},
      {"busy at start-up, owner unknown",
       {"7", 0, 53, false, "", {}},
       {V::kFail, "could not be bound"}},
      {"idle, port taken now",
       {"7", 1, 5353, true, "Address already in use", {}},
       {V::kFail, "UDP port 5353 is taken"}},
      {"idle, port free", {"7", 1, 53, true, "", {}}, {V::kPass, "is free"}},
      {"idle, not allowed to try",
       {"7", 1, 53, true, "permission denied", {}},
       {V::kWarn, "cannot try"}},
      {"state unknown", {"7", -1, 53, false, "", {}}, {V::kWarn, "did not say"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFinding(DecideLocalResolver(c.facts), c.want);
  }
}

// The owners found here are what lets the resolver check name the program that holds the port.
TEST(DoctorResolver, NetstatOwnersOfAUdpPort) {
  // `netstat -ano -p UDP` as Windows prints it.
  const std::string output =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        "
      "State           PID\r\n"
      "  UDP    0.0.0.0:53             *:*                                    2044\r\n"
      "  UDP    0.0.0.0:5353           *:*                                    1500\r\n"
      "  UDP    127.0.0.1:53           *:*                                    2044\r\n"
      "  UDP    [::]:53                *:*                                    880\r\n"
      "  TCP    0.0.0.0:53             0.0.0.0:0              LISTENING       9\r\n"
      "  UDP    0.0.0.0:53             *:*                                    notapid\r\n";
  // Of the six rows two owners remain, in order of appearance. Process 2044 listens on two
  // addresses but is listed once, and [::]:53 adds 880. Port 5353 must not match 53 by its first
  // digits, the TCP row is another protocol, and the row whose pid is not a number is dropped.
  const auto owners = ParseUdpOwners(output, 53);
  ASSERT_EQ(owners.size(), 2u);
  EXPECT_EQ(owners[0].pid, 2044);
  EXPECT_EQ(owners[1].pid, 880);
  EXPECT_TRUE(ParseUdpOwners("", 53).empty());
}

TEST(DoctorRoutes, OverlapsWithTheTunnelsRoutes) {
  // The address of the tunnel's interface. A route whose last field equals it belongs to the
  // tunnel; all others are local.
  const std::string tun = "10.8.0.6";
  const RouteEntry tunnel_net{"10.20.0.0", "255.255.0.0", "10.8.0.5", tun};
  // The interface's own host route is on the tunnel but is not counted as a network it serves,
  // which is why "no overlap" expects 1 tunnel route and not 2.
  const RouteEntry own_host{"10.8.0.6", "255.255.255.255", "OnLink", tun};
  const RouteEntry ordinary[] = {
      {"0.0.0.0", "0.0.0.0", "192.168.1.1", "192.168.1.10"},
      {"127.0.0.0", "255.0.0.0", "OnLink", "127.0.0.1"},
      {"224.0.0.0", "240.0.0.0", "OnLink", "192.168.1.10"},
      {"255.255.255.255", "255.255.255.255", "OnLink", "192.168.1.10"},
      {"192.168.1.0", "255.255.255.0", "OnLink", "192.168.1.10"},
      {"203.0.113.7", "255.255.255.255", "192.168.1.1", "192.168.1.10"},  // the endpoint
      {"not an address", "255.0.0.0", "x", "y"},
  };
  // Builds the facts of a connected tunnel with the ordinary routes always mixed in, so each row
  // that uses it also proves that they stay unreported beside a real overlap.
  auto with = [&](std::vector<RouteEntry> extra) {
    RouteFacts facts{"Connected", tun, {"203.0.113.7"}, {tunnel_net, own_host}, ""};
    facts.routes.insert(facts.routes.end(), std::begin(ordinary), std::end(ordinary));
    facts.routes.insert(facts.routes.end(), extra.begin(), extra.end());
    return facts;
  };
  const struct {
    const char* what;
    RouteFacts facts;
    Expect want;
  } cases[] = {
      {"tunnel down", {"Disconnected", "", {}, {tunnel_net}, ""}, {V::kPass, "not checked"}},
      {"no overlap", with({}), {V::kPass, "1 tunnel route, none overlapping"}},
      {"a narrower local network inside the tunnel's",
       with({{"10.20.5.0", "255.255.255.0", "OnLink", "192.168.50.2"}}),
       {V::kFail,
        "10.20.5.0/24 on 192.168.50.2 is as narrow as or narrower than the tunnel's "
        "10.20.0.0/16"}},
      {"the same network on another interface",
       with({{"10.20.0.0", "255.255.0.0", "172.16.0.1", "172.16.0.9"}}),
       {V::kFail, "10.20.0.0/16 on 172.16.0.9"}},
      {"a wider local network the tunnel takes part of",
       with({{"10.0.0.0", "255.0.0.0", "192.168.1.1", "192.168.1.10"}}),
       {V::kWarn, "takes part of 10.0.0.0/8"}},
      {"unreadable", {"Connected", tun, {}, {}, "route: not found"}, {V::kWarn, "not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFinding(DecideRoutes(c.facts), c.want);
  }
}

TEST(DoctorRoutes, ParseIpv4RejectsWhatIsNotADottedQuad) {
  EXPECT_EQ(ParseIpv4("10.8.0.1"), 0x0A080001U);
  EXPECT_EQ(ParseIpv4("255.255.255.255"), 0xFFFFFFFFU);
  // The near misses matter most: a dot too many, a part above 255, a trailing letter, and a part
  // of four digits even though its value is 1.
  for (const char* bad :
       {"", "10.8.0", "10.8.0.1.", "256.0.0.1", "1.2.3.4x", "0001.2.3.4", "a.b.c.d", "On-link"}) {
    EXPECT_FALSE(ParseIpv4(bad)) << bad;
  }
}

TEST(DoctorCertificates, ExpiringExpiredAndUnreadable) {
  // The time is passed in as a fixed value, so the outcome does not depend on the day the test
  // runs.
  const std::time_t now = 1'800'000'000;
  const std::time_t day = 86400;
  // The fields are: label, path, file could be read, PEM certificate found, valid from, valid
  // until. With 400 days left this one is well outside the 30-day warning, so beside a bad file
  // only the bad one can decide the verdict.
  const CertificateFacts good{"the CA", "ca.pem", true, true, now - day, now + 400 * day};
  // The times are zero where no certificate could be read, so the two flags must be judged before
  // the dates; otherwise such a file would be called expired. An empty list warns, because nothing
  // was proved.
  const struct {
    const char* what;
    std::vector<CertificateFacts> files;
    Expect want;
  } cases[] = {
      {"all valid", {good, good}, {V::kPass, "2 certificate files valid"}},
      {"expiring within the warning",
       {good, {"the client certificate", "c.pem", true, true, now - day, now + 10 * day}},
       {V::kWarn, "c.pem expires in 10 days"}},
      {"expired",
       {{"the client certificate", "c.pem", true, true, now - 9 * day, now - day}},
       {V::kFail, "expired on"}},
      {"not yet valid",
       {{"the CA", "ca.pem", true, true, now + day, now + 9 * day}},
       {V::kFail, "not valid before"}},
      {"unreadable",
       {good, {"the client certificate", "/nope/c.pem", false, false, 0, 0}},
       {V::kFail, "/nope/c.pem cannot be read"}},
      {"not PEM", {{"the CA", "ca.pem", true, false, 0, 0}}, {V::kFail, "no PEM certificate"}},
      {"nothing to check", {}, {V::kWarn, "no certificate file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last argument is the warning period in days: 10 days left is inside the 30 and warns.
    ExpectFinding(DecideCertificates(c.files, now, 30), c.want);
  }
  // The worst finding leads, and its remedy is the one given.
  const auto mixed = DecideCertificates(
      {{"a", "soon.pem", true, true, now - day, now + day}, {"b", "gone.pem", false, false, 0, 0}},
      now, 30);
  // The expiring file comes first in the list and the unreadable one second, so this also shows
  // that severity decides and not position.
  EXPECT_EQ(mixed.verdict, V::kFail);
  EXPECT_NE(mixed.remedy.find("permissions"), std::string::npos) << mixed.remedy;
}

TEST(DoctorGateway, KnockFromTheServicesState) {
  // The fields are: host, knock port, portal, reply code of the last auth call, channel port. The
  // channel port comes with an answered knock. So code 500 with port 0 means that none was ever
  // answered, a failure, while 500 with port 4443 means that an earlier one was, a warning. Code 0
  // stands for no auth call on record.
  const struct {
    const char* what;
    KnockFacts facts;
    Expect want;
  } cases[] = {
      {"no gateway", {"", 0, "", 0, 0}, {V::kWarn, "no gateway"}},
      {"answered", {"gw.example", 4500, "https://portal", 200, 4443}, {V::kPass, "was answered"}},
      {"never answered, auth failed",
       {"gw.example", 4500, "", 500, 0},
       {V::kFail, "did not answer the service's knock at gw.example:4500"}},
      {"answered once, then auth failed",
       {"gw.example", 4500, "", 500, 4443},
       {V::kWarn, "an earlier knock"}},
      {"not tried since the logout",
       {"gw.example", 4500, "", 0, 4443},
       {V::kWarn, "no knock at gw.example:4500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFinding(DecideKnock(c.facts), c.want);
  }
}

TEST(DoctorGateway, ChannelStateAndTcpProbe) {
  using R = ConnectResult;
  // The `probe` column says whether a TCP connection should be tried at all. In these rows that is
  // so only when the port is known and the channel is Failed or Disconnected; an open or opening
  // channel speaks for itself. A port that accepts is a pass after a logout but a warning after a
  // failure, since the trouble then lies beyond plain reachability.
  const struct {
    const char* what;
    ChannelFacts facts;
    bool probe;
    Expect want;
  } cases[] = {
      {"open", {"gw", 4443, "Connected", R::kNotTried, ""}, false, {V::kPass, "open to gw:4443"}},
      {"reopened", {"gw", 4443, "Reconnected", R::kNotTried, ""}, false, {V::kPass, "Reconnected"}},
      {"opening",
       {"gw", 4443, "Reconnecting", R::kNotTried, ""},
       false,
       {V::kWarn, "being opened"}},
      {"no port yet",
       {"gw", 0, "Disconnected", R::kNotTried, ""},
       false,
       {V::kPass, "not checked"}},
      {"refused",
       {"gw", 4443, "Failed", R::kRefused, "Connection refused"},
       true,
       {V::kFail, "gw:4443 refuses connections (channel Failed)"}},
      {"silent",
       {"gw", 4443, "Failed", R::kTimedOut, "no answer within 2 s"},
       true,
       {V::kFail, "does not answer"}},
      {"reachable but failed",
       {"gw", 4443, "Failed", R::kConnected, ""},
       true,
       {V::kWarn, "accepts connections, but the channel failed"}},
      {"closed after a logout, port open",
       {"gw", 4443, "Disconnected", R::kConnected, ""},
       true,
       {V::kPass, "closed (Disconnected)"}},
      {"unresolvable",
       {"gw", 4443, "Failed", R::kOtherError, "Host not found"},
       true,
       {V::kFail, "Host not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same facts feed both functions, so a row whose probe result is not kNotTried must also
    // be one for which a probe is asked for.
    EXPECT_EQ(ChannelNeedsProbe(c.facts.state, c.facts.channel_port), c.probe);
    ExpectFinding(DecideChannel(c.facts), c.want);
  }
}

TEST(DoctorDns, TunnelsDnsServer) {
  // Any reply proves that the server is reachable, so code 3 passes. Reconnected counts as up,
  // just like Connected. Being up without knowing a server is a failure, while a tunnel that is
  // down has nothing to check.
  const struct {
    const char* what;
    TunnelDnsFacts facts;
    Expect want;
  } cases[] = {
      {"tunnel down", {"Disconnected", "", {}}, {V::kPass, "not checked"}},
      {"no server known", {"Connected", "", {}}, {V::kFail, "knows no DNS server"}},
      {"answers, even with an error code",
       {"Connected", "10.8.0.1", {true, true, 3, "", "a.x"}},
       {V::kPass, "10.8.0.1 (asked for a.x) answered, code 3"}},
      {"silent",
       {"Reconnected", "10.8.0.1", {true, false, 0, "no answer within 2 s", "a.x"}},
       {V::kFail, "did not answer: no answer within 2 s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFinding(DecideTunnelDns(c.facts), c.want);
  }
}

TEST(DoctorDns, QueryAndReplyCode) {
  // The expected size is a 12-byte header, 16 bytes of name and 4 bytes for type and class. The
  // name is each label behind its length, then a zero byte: (1+1) + (1+4) + (1+7) + 1 = 16.
  const std::string query = BuildDnsQuery(0xBEEF, "a.corp.example");
  ASSERT_EQ(query.size(), 12u + 16u + 4u);
  // The length is given explicitly because the name ends in a zero byte, which a plain C string
  // would drop.
  EXPECT_EQ(query.substr(12, 16), std::string("\1a\4corp\7example\0", 16));
  // A reply repeats the query's id and question, so the query can be turned into one by changing
  // its flags. 0x81 sets the top bit, which marks a reply, and the low four bits of 0x83 are the
  // code, 3.
  std::string reply = query;
  reply[2] = static_cast<char>(0x81);
  reply[3] = static_cast<char>(0x83);  // NXDOMAIN
  EXPECT_EQ(ParseDnsReplyCode(0xBEEF, reply), 3);
  // UDP delivers whatever arrives at the port, so the id has to match before a code is believed.
  EXPECT_FALSE(ParseDnsReplyCode(0xBEEE, reply)) << "another query's reply";
  EXPECT_FALSE(ParseDnsReplyCode(0xBEEF, query)) << "a query, not a reply";
  // Eleven bytes are one short of the fixed header, so the length must be checked before the flags
  // are read.
  EXPECT_FALSE(ParseDnsReplyCode(0xBEEF, reply.substr(0, 11)));
  // An empty string reports a name that cannot be encoded. DNS allows 63 bytes in a label and 255
  // in a name; the first has a label of 64, the second is 300 characters long.
  EXPECT_TRUE(BuildDnsQuery(1, std::string(64, 'a') + ".example").empty());
  EXPECT_TRUE(BuildDnsQuery(1, std::string(300, 'a').replace(50, 1, ".")).empty());
}

TEST(DoctorOutput, RequestsPageLastKnockCode) {
  const std::string page =
      "recent calls: 3 (newest last, at most 200)\n\n"
      "start\tmethod\tpeer\tstatus\tduration_us\treply_code\n"
      "2026-01-01 10:00:00.000001\t/client.UserService/SecurityAuth\tipv4:127.0.0.1:1\t0\t9\t200\n"
      "2026-01-01 10:00:01.000001\t/client.ClientService/GetServerAddress\t-\t0\t9\t-\n"
      "2026-01-01 10:00:02.000001\t/client.UserService/SecurityAuth\tipv4:127.0.0.1:1\t0\t9\t500\n";
  // The newest row is last, so the later 500 must win over the earlier 200 for the same method.
  EXPECT_EQ(LastReplyCode(page, "/client.UserService/SecurityAuth"), 500);
  // A "-" in the reply column and a method that is not on the page both give 0, the value
  // DecideKnock takes as no knock tried.
  EXPECT_EQ(LastReplyCode(page, "/client.ClientService/GetServerAddress"), 0);
  EXPECT_EQ(LastReplyCode(page, "/client.UserService/Logout"), 0);
  // The row has five tabs, so its method is empty and matches "", and its sixth column holds a
  // number too large for a 32-bit int. That must give 0 and not a wrapped value.
  EXPECT_EQ(LastReplyCode("x\tx\n\t\t\t\t\t99999999999999\n", ""), 0);
}

TEST(DoctorOutput, TextJsonAndExitCode) {
  // The second reason carries an escape character and a line break, as text taken from a registry
  // key might. The rendering turns each into "?", so such text can neither drive the terminal nor
  // start a line that looks like another check.
  const std::vector<Check> checks = {
      {"service", {V::kPass, "brimcore 1 answers", ""}},
      {"nrpt-policy", {V::kFail, "rule evil\x1b[2J\n(x)", "remove it"}},
      {"knock", {V::kWarn, "no gateway is set", "brimctl up"}},
  };
  EXPECT_EQ(RenderText(checks),
            "PASS  service: brimcore 1 answers\n"
            "FAIL  nrpt-policy: rule evil?[2J?(x)\n"
            "    \u2192 remove it\n"
            "WARN  knock: no gateway is set\n"
            "    \u2192 brimctl up\n");
  EXPECT_EQ(ExitCode(checks), 1);
  // Without the failing check the warning alone leaves the exit code at 0.
  EXPECT_EQ(ExitCode({checks[0], checks[2]}), 0);
  const auto json = RenderJson(checks);
  ASSERT_EQ(json["checks"].size(), 3u);
  EXPECT_EQ(json["checks"][1]["name"], "nrpt-policy");
  EXPECT_EQ(json["checks"][1]["verdict"], "FAIL");
  EXPECT_EQ(json["checks"][1]["remedy"], "remove it");
  EXPECT_EQ(json["checks"][0]["remedy"], "");
  // With a failure, the object is also brimctl's error object.
  EXPECT_EQ(json["code"], 1);
  EXPECT_EQ(json["error"], "1 check failed");
  // The "error" key exists only when something failed, so a caller can tell the two outcomes apart
  // by its presence.
  EXPECT_FALSE(RenderJson({checks[0], checks[2]}).contains("error"));
}

TEST(DoctorOutput, AFloodOfRulesIsCountedNotListed) {
  NrptFacts facts{"10", {}, "", "", "Disconnected"};
  for (int i = 0; i < 400; ++i) {
    facts.rules.push_back(
        Rule("{GP-" + std::to_string(i) + "}", {".n" + std::to_string(i)}, "192.0.2.1", true));
  }
  // Five rules are spelled out and the other 395 are counted, so the reason stays below a fixed
  // size however many rules there are.
  const auto finding = DecideGroupPolicyRules(facts);
  EXPECT_EQ(finding.verdict, V::kFail);
  EXPECT_NE(finding.reason.find("group policy sets 400 NRPT rules"), std::string::npos);
  EXPECT_NE(finding.reason.find("and 395 more"), std::string::npos);
  EXPECT_LT(finding.reason.size(), 1000u);
}

TEST(DoctorOutput, AHugeRuleIsShownCut) {
  // A 200-byte key and a 100 KB name of multi-byte characters: the reason stays short and
  // every character in it whole.
  std::string name = ".";
  while (name.size() < 100'000) name += "\xC3\xA9";
  // The name starts with one dot and grows by two bytes until it reaches 100000, so it ends at
  // 100001; the key is 200 letters and two braces, 202 bytes. The reason must state both full
  // sizes although it shows only a part. The dot also puts each two-byte character at an odd
  // offset, so a cut at an even byte count would split one.
  NrptFacts facts{"10",
                  {Rule("{" + std::string(200, 'k') + "}", {name}, "192.0.2.1", true)},
                  "",
                  "",
                  "Disconnected"};
  const auto finding = DecideGroupPolicyRules(facts);
  EXPECT_EQ(finding.verdict, V::kFail);
  EXPECT_LT(finding.reason.size(), 600u);
  EXPECT_NE(finding.reason.find("(100001 bytes)"), std::string::npos);
  EXPECT_NE(finding.reason.find("(202 bytes)"), std::string::npos);
  // A character cut in half would leave its first byte, 0xC3, followed by something other than
  // 0xA9.
  for (size_t i = 0; i + 1 < finding.reason.size(); ++i) {
    if (finding.reason[i] == '\xC3') {
      EXPECT_EQ(finding.reason[i + 1], '\xA9') << i;
    }
  }
}

}  // namespace
}  // namespace brim::ctl::doctor
