// The netsh commands of the Windows 7 DNS path as Windows gets them, and the readers of netsh
// output, over listings in the layouts netsh writes (CR LF line ends, column padding).
#include "daemon/service/tunnel/netsh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/command_line.h"

namespace brim::tunnel {
namespace {

using platform::TextEncoding;
using ::testing::ElementsAre;

std::string WindowsLine(const platform::Command& command) {
  return platform::win32::BuildCommandLine(command.program, command.args, command.raw_tail);
}

TEST(NetshCommandTest, RendersByteExactCommandLines) {
  struct Case {
    platform::Command command;
    std::string line;
  };
  const std::vector<Case> cases = {
      {ShowInterfacesCommand(), "netsh interface ipv4 show interfaces"},
      {ShowDnsCommand("11"), "netsh interface ip show dns 11"},
      {SetLoopbackDnsCommand("11"),
       "netsh interface ip set dns 11 static 127.0.0.1 primary validate=no"},
      {RestoreDhcpDnsCommand("7"), "netsh interface ipv4 set dnsservers 7 dhcp"},
      {RestorePrimaryDnsCommand("12", "192.0.2.53"),
       "netsh interface ip set dns 12 static 192.0.2.53 primary validate=no"},
      {RestoreSecondaryDnsCommand("12", "198.51.100.53"),
       "netsh interface ip add dns 12 198.51.100.53 index=2 validate=no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.command.program, "netsh");
    EXPECT_FALSE(c.command.raw_tail.has_value());
    EXPECT_EQ(WindowsLine(c.command), c.line);
  }
}

TEST(NetshCommandTest, InterfaceIndexIsDigitsOnly) {
  for (const std::string good : {"1", "11", "4294967295"}) EXPECT_TRUE(IsInterfaceIndex(good));
  for (const std::string bad :
       {"", "-1", "1 static", "/?", "name=x", "11\r", "12345678901", "\"11\"", "..", "１１"}) {
    EXPECT_FALSE(IsInterfaceIndex(bad)) << bad;
  }
}

// `netsh interface ipv4 show interfaces` on an English Windows 7.
const std::string kInterfaces =
    "\r\n"
    "Idx     Met         MTU          State                Name\r\n"
    "---  ----------  ----------  ------------  ---------------------------\r\n"
    "  1          50  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
    " 13          20        1500  disconnected  Wireless Network Connection\r\n"
    " 11          10        1500  connected     Local Area Connection\r\n"
    " 16           5        1400  connected     Local Area Connection 2\r\n"
    "\r\n";

TEST(NetshInterfaceListingTest, TakesTheFirstConnectedNonLoopbackInterface) {
  const auto listing = ParseInterfaceListing(kInterfaces, TextEncoding::kUtf8);
  EXPECT_EQ(listing.index, "11");
  EXPECT_TRUE(listing.problems.empty());
}

TEST(NetshInterfaceListingTest, CasesWithoutAUsableInterface) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<NetshLineProblem::Kind> problems;
  };
  const std::vector<Case> cases = {
      {"only loopback and disconnected",
       "\r\nIdx     Met         MTU          State                Name\r\n"
       "---  ----------  ----------  ------------  ---------------------------\r\n"
       "  1          50  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
       " 13          20        1500  disconnected  Wireless Network Connection\r\n\r\n",
       {}},
      {"empty output", "", {}},
      // A last line without a line feed is an unfinished line and is not read.
      {"unfinished last line", "\r\n 11          10        1500  connected     LAN", {}},
      {"connected line without a numeric index",
       "     connected\r\n/?  10  1500  connected  Tricky\r\n",
       {NetshLineProblem::Kind::kNoIndex, NetshLineProblem::Kind::kNoIndex}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listing = ParseInterfaceListing(c.output, TextEncoding::kUtf8);
    EXPECT_FALSE(listing.index.has_value());
    std::vector<NetshLineProblem::Kind> kinds;
    for (const auto& p : listing.problems) kinds.push_back(p.kind);
    EXPECT_EQ(kinds, c.problems);
  }
  const auto listing = ParseInterfaceListing(cases[0].output, TextEncoding::kUtf8);
  EXPECT_EQ(listing.lines,
            "\nIdx     Met         MTU          State                Name\n"
            "---  ----------  ----------  ------------  ---------------------------\n"
            "  1          50  4294967295  connected     Loopback Pseudo-Interface 1\n"
            " 13          20        1500  disconnected  Wireless Network Connection\n");
}

TEST(NetshInterfaceListingTest, Gb18030LinesAreDecodedAndBadOnesSkipped) {
  // "本地连接" (Local Area Connection) in GB18030, then a line that is not GB18030 at all.
  const std::string output =
      " 9  10  1500  connected  \xb1\xbe\xb5\xd8\xc1\xac\xbd\xd3 \xff\xff\r\n"
      " 11  10  1500  connected  \xb1\xbe\xb5\xd8\xc1\xac\xbd\xd3\r\n";
  const auto listing = ParseInterfaceListing(output, TextEncoding::kGb18030);
  EXPECT_EQ(listing.index, "11");
  ASSERT_EQ(listing.problems.size(), 1u);
  EXPECT_EQ(listing.problems[0].kind, NetshLineProblem::Kind::kUndecodable);
  EXPECT_EQ(listing.lines, " 11  10  1500  connected  本地连接");
}

TEST(NetshDnsListingTest, ReadsDhcpAndStaticAdapters) {
  struct Case {
    std::string name;
    std::string output;
    bool found;
    bool dhcp;
    std::vector<std::string> addresses;
  };
  const std::vector<Case> cases = {
      {"dhcp, two servers",
       "\r\nConfiguration for interface \"Local Area Connection\"\r\n"
       "    DNS servers configured through DHCP:  192.168.1.1\r\n"
       "                                          192.168.1.2\r\n"
       "    Register with which suffix:           Primary only\r\n\r\n",
       true,
       true,
       {"192.168.1.1", "192.168.1.2"}},
      {"static, one server",
       "\r\nConfiguration for interface \"Local Area Connection\"\r\n"
       "    Statically Configured DNS Servers:    10.20.30.40\r\n"
       "    Register with which suffix:           Primary only\r\n\r\n",
       true,
       false,
       {"10.20.30.40"}},
      {"static, three servers",
       "\r\nConfiguration for interface \"Local Area Connection\"\r\n"
       "    Statically Configured DNS Servers:    8.8.8.8\r\n"
       "                                          8.8.4.4\r\n"
       "                                          9.9.9.9\r\n"
       "    Register with which suffix:           Primary only\r\n\r\n",
       true,
       false,
       {"8.8.8.8", "8.8.4.4", "9.9.9.9"}},
      {"no servers",
       "\r\nConfiguration for interface \"Local Area Connection\"\r\n"
       "    Statically Configured DNS Servers:    None\r\n"
       "    Register with which suffix:           Primary only\r\n\r\n",
       false,
       false,
       {}},
      {"last line without a line feed is read",
       "    DNS servers configured through DHCP:  172.16.0.1",
       true,
       true,
       {"172.16.0.1"}},
      {"dotted runs inside longer numbers are not addresses",
       "    Statically Configured DNS Servers:    a1.2.3.4 1.2.3.4567 10.0.0.1\r\n",
       true,
       false,
       {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listing = ParseDnsListing(c.output, TextEncoding::kUtf8);
    EXPECT_EQ(listing.addresses, c.addresses);
    ASSERT_EQ(listing.info.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(listing.info->DHCP, c.dhcp);
    EXPECT_EQ(listing.info->DNS1, c.addresses[0]);
    EXPECT_EQ(listing.info->DNS2, c.addresses.size() > 1 ? c.addresses[1] : "");
  }
}

TEST(NetshDnsListingTest, JoinsNonEmptyLinesAndSkipsUndecodableOnes) {
  const std::string output =
      "\r\n\xff\xfe 10.9.9.9\r\n    Statically Configured DNS Servers:    10.1.1.1\r\n\r\n";
  const auto listing = ParseDnsListing(output, TextEncoding::kGb18030);
  EXPECT_EQ(listing.text, "    Statically Configured DNS Servers:    10.1.1.1");
  EXPECT_EQ(listing.undecodable.size(), 1u);
  EXPECT_THAT(listing.addresses, ElementsAre("10.1.1.1"));
}

}  // namespace
}  // namespace brim::tunnel
