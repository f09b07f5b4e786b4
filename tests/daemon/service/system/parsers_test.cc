// The pure rules: tool output readers against fixtures of the real tools, and the deciding
// functions against tables.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/service/system/system.h"
#include "tests/support/file_text.h"

namespace brim::system {

// Found by argument-dependent lookup, so in the records' own namespace.
bool operator==(const Route& a, const Route& b) {
  return a.Destination == b.Destination && a.Gateway == b.Gateway && a.Mask == b.Mask &&
         a.Interface == b.Interface;
}

void PrintTo(const Route& r, std::ostream* os) {
  *os << "{" << r.Destination << " " << r.Mask << " " << r.Gateway << " " << r.Interface << "}";
}

namespace {

std::string Fixture(const std::string& name) {
  const std::string path = std::string(BRIM_FIXTURE_DIR) + "/windows/" + name;
  EXPECT_TRUE(std::ifstream(path)) << name;
  return testsupport::ReadFileText(path);
}

TEST(RoutePrintTest, Windows10ListingGivesTheActiveIPv4RoutesOnly) {
  const std::vector<Route> want = {
      {"0.0.0.0", "192.168.1.1", "0.0.0.0", "192.168.1.23"},
      {"10.20.0.0", "10.8.0.5", "255.255.0.0", "10.8.0.6"},
      {"127.0.0.0", "OnLink", "255.0.0.0", "127.0.0.1"},
      {"192.168.1.0", "OnLink", "255.255.255.0", "192.168.1.23"},
      {"255.255.255.255", "OnLink", "255.255.255.255", "192.168.1.23"},
  };
  // The persistent route (four columns), the interface list and the IPv6 table give nothing.
  EXPECT_EQ(ParseRoutePrint(Fixture("route/win10_print.txt")), want);
}

TEST(RoutePrintTest, LineShapes) {
  struct Case {
    const char* name;
    std::string text;
    size_t routes;
  };
  const Case cases[] = {
      {"empty output", "", 0},
      {"LF only, no trailing line end", "10.0.0.0 255.0.0.0 10.0.0.1 10.0.0.2 1", 1},
      {"tabs between columns", "10.0.0.0\t255.0.0.0\tOn-link\t10.0.0.2\t1\r\n", 1},
      {"six columns still one route", "10.0.0.0 255.0.0.0 10.0.0.1 10.0.0.2 1 extra\n", 1},
      {"four columns (persistent layout)", "10.0.0.0 255.0.0.0 10.0.0.1 1\r\n", 0},
      {"header words", "Network Destination Netmask Gateway Interface Metric\r\n", 0},
      {"IPv6 table row", "  1    331 ::1/128                  On-link\r\n", 0},
      {"IPv6 address first", "fe80::1 ffff:: fe80::2 fe80::3 1\n", 1},
      {"address with a zone", "fe80::1%12 a b c d\n", 0},
      {"not quite an address", "10.0.0 255.0.0.0 10.0.0.1 10.0.0.2 1\n", 0},
      // Found by fuzzing: a NUL inside the first field hid the rest of it from the address check.
      {"NUL inside the address", std::string("10.0.0.0\0x 255.0.0.0 10.0.0.1 10.0.0.2 1\n", 40), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseRoutePrint(c.text).size(), c.routes);
  }
  auto routes = ParseRoutePrint("10.0.0.0\t255.0.0.0\tOn-link\t10.0.0.2\t1\r\n");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Gateway, "OnLink");
  EXPECT_EQ(routes[0].Interface, "10.0.0.2");
}

TEST(NicStatsTest, ListAndSingleObject) {
  auto list = ParseNicStats(Fixture("powershell/win10_adapter_statistics_list.json"));
  ASSERT_TRUE(list.ok()) << list.message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Ethernet");
  EXPECT_EQ((*list)[0].Received, 1234567890123u);
  EXPECT_EQ((*list)[0].Sent, 98765432u);
  EXPECT_EQ((*list)[1].Name, "Tarnwick ZTNA Client Adapter");
  EXPECT_EQ((*list)[1].Received, 4096u);

  // One adapter: PowerShell writes the object itself, not a list of one.
  auto single = ParseNicStats(Fixture("powershell/win10_adapter_statistics_single.json"));
  ASSERT_TRUE(single.ok()) << single.message();
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].Name, "Ethernet");
  EXPECT_EQ((*single)[0].Received, 18446744073709551615u);
  EXPECT_EQ((*single)[0].Sent, 0u);
}

TEST(NicStatsTest, MalformedInputIsAnError) {
  const std::string deep(200, '[');
  const char* cases[] = {
      "",
      "[{\"Name\": \"Ethernet\", \"ReceivedBytes\": 1",  // cut off
      "{\"Name\": \"Ethernet\"",                         // cut-off single object
      "\"Ethernet\"",
      "[1, 2]",
      "[{\"Name\": 5}]",
      "[{\"Name\": \"x\", \"ReceivedBytes\": -1}]",
      "[{\"Name\": \"x\", \"SentBytes\": \"12\"}]",
      "[{\"Name\": \"x\", \"SentBytes\": 1.5}]",
      "WARNING: Get-NetAdapterStatistics is not recognized",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseNicStats(text).ok());
  }
  EXPECT_FALSE(ParseNicStats(deep).ok());
  // Missing counters read as zero, as an absent member would.
  auto partial = ParseNicStats("[{\"Name\": \"x\"}]");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ((*partial)[0].Received, 0u);
}

TEST(WmicSumTest, AddsEveryNumericLine) {
  EXPECT_EQ(SumWmicCounters(Fixture("wmic/win7_bytes_received.txt")), 1234567u + 0u + 89012u);
  struct Case {
    const char* text;
    uint64_t sum;
  };
  const Case cases[] = {
      {"", 0},
      {"BytesSentPersec\n", 0},
      {"BytesSentPersec\r\n\r\n  7  \r\n\t3\n", 10},
      {"12 34\n5\n", 5},                          // two numbers on a line: not a number
      {"-4\n+4\n4\n", 4},                         // signs are not unsigned decimals
      {"18446744073709551616\n1\n", 1},           // past 64 bits: not a number
      {"18446744073709551615\n1\n", UINT64_MAX},  // the sum stops at the top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SumWmicCounters(c.text), c.sum);
  }
}

TEST(AdapterRulesTest, TypeFromDescription) {
  struct Case {
    const char* description;
    const char* type;
  };
  const Case cases[] = {
      {"Wintun Userspace Tunnel", "Tun"},
      {"Intel(R) Wi-Fi 6 AX201 160MHz", "Wifi"},
      {"Intel(R) Ethernet Connection (4) I219-V", "Ethernet"},
      {"Killer Wi-Fi 6 and Ethernet Combo", "Wifi"},  // Wi-Fi is tested first
      {"TAP-Windows Adapter V9", "TAP"},
      {"Realtek PCIe GbE Family Controller", "Other"},  // chip name only
      {"intel(r) wi-fi 6", "Other"},                    // case matters
      {"", "Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(TypeFromDescription(c.description), c.type);
  }
}

TEST(AdapterRulesTest, AddressTexts) {
  EXPECT_EQ(MacText(std::string("\x00\x1A\x2B\x3C\x4D\xFE", 6)), "00:1a:2b:3c:4d:fe");
  EXPECT_EQ(MacText(""), "");

  platform::NetAdapter adapter;
  adapter.ipv4 = {"192.168.1.23", "not an address", "10.0.0.7"};
  adapter.ipv6 = {"fe80::1c2d:0:0:7c8d%12", "2001:DB8::1"};
  EXPECT_EQ(AdapterIPStrings(adapter),
            std::make_pair(std::string("10.0.0.7"), std::string("2001:db8::1")));
  EXPECT_EQ(AdapterIPStrings(platform::NetAdapter{}), std::make_pair(std::string(), std::string()));
}

TEST(AdapterRulesTest, CounterReaderByVersionAndWidth) {
  struct Case {
    const char* version;
    const char* arch;
    OctetsReader reader;
  };
  const Case cases[] = {
      {"7", "32", OctetsReader::kWindows7_32}, {"7", "64", OctetsReader::kWindows64},
      {"10", "32", OctetsReader::kWindows32},  {"unknown", "32", OctetsReader::kWindows32},
      {"10", "64", OctetsReader::kWindows64},  {"11", "64", OctetsReader::kWindows64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + "/" + c.arch);
    EXPECT_EQ(ChooseOctetsReader(c.version, c.arch), c.reader);
  }
}

TEST(ProxyRulesTest, TextAndCredentialsMask) {
  struct Case {
    const char* proxy;
    const char* scheme;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "http", "S|http://proxy.corp:3128"},
      {"proxy.corp:3128", "https", "S|https://proxy.corp:3128"},
      {"http://proxy.corp", "http", "S|http://proxy.corp:80"},
      {"socks5://10.0.0.1", "socks", "S|socks5://10.0.0.1:1080"},
      {"http://alice@proxy:8080", "http", "S|http://<username>@proxy:8080"},
      {"http://alice:s3cret@proxy:8080/", "http", "S|http://<username>:<password>@proxy:8080"},
      {"http://alice:@proxy:8080", "http", "S|http://<username>:<password>@proxy:8080"},
      {"http://:s3cret@proxy:8080", "http", "S|http://proxy:8080"},  // no user name: no mask
      {"HTTP://[2001:db8::1]:8080", "http", "S|http://[2001:db8::1]:8080"},
      {"  proxy:8080  ", "http", "S|http://proxy:8080"},
      {"", "http", std::nullopt},
      {"http://", "http", std::nullopt},
      {"http://proxy:0", "http", std::nullopt},
      {"http://proxy:65536", "http", std::nullopt},
      {"http://proxy:80a", "http", std::nullopt},
      {"ftp://proxy", "http", std::nullopt},  // no port and no usual one
      {"http://pro xy:80", "http", std::nullopt},
      {"http://proxy\r\nINFO forged:80", "http", std::nullopt},
      {"http://[2001:db8::1:8080", "http", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto text = ProxyText("S", c.proxy, c.scheme);
    EXPECT_EQ(text, c.text);
    if (text) {
      EXPECT_EQ(text->find("alice"), std::string::npos);
      EXPECT_EQ(text->find("s3cret"), std::string::npos);
    }
  }
}

TEST(ProxyRulesTest, NoProxyList) {
  struct Case {
    const char* no_proxy;
    const char* url;
    bool bypassed;
  };
  const Case cases[] = {
      {"*", "https://www.example.com/", true},
      {"www.example.com", "https://www.example.com/", true},
      {"WWW.Example.COM", "https://www.example.com/", true},
      {"example.com", "https://www.example.com/", true},
      {".example.com", "https://www.example.com/", true},
      {"*.example.com", "https://www.example.com/", true},
      {".example.com", "https://example.com/", false},  // subdomains only
      {"ample.com", "https://www.example.com/", false},
      {"localhost, 10.0.0.1 ,example.com", "http://www.example.com", true},
      {"example.com:443", "https://www.example.com/", true},
      {"example.com:80", "https://www.example.com/", false},
      {"", "https://www.example.com/", false},
      {",,", "https://www.example.com/", false},
      {"[2001:db8::1]", "http://[2001:db8::1]:8080/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.url);
    EXPECT_EQ(BypassedByNoProxy(c.no_proxy, c.url), c.bypassed);
  }
}

}  // namespace
}  // namespace brim::system
