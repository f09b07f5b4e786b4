// The adapter list and its lookups over the fake network seam: which adapters are listed, what
// they carry, how often WMI is asked, and the errors of the one-adapter lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service/state/state.h"
#include "daemon/service/system/system.h"
#include "platform/fake/fake_host.h"
#include "tests/support/log_capture.h"

namespace brim::system {
namespace {

using constant::ConnectionState;
using namespace std::chrono_literals;

platform::NetAdapter Interface(int index, std::string name, std::vector<std::string> ipv4,
                               std::vector<std::string> ipv6 = {}) {
  platform::NetAdapter adapter;
  adapter.index = index;
  adapter.name = std::move(name);
  adapter.up = true;
  adapter.ipv4 = std::move(ipv4);
  adapter.ipv6 = std::move(ipv6);
  adapter.hardware_address = std::string("\x00\x1a\x2b\x3c\x4d", 5) + static_cast<char>(index);
  return adapter;
}

platform::AdapterConfiguration Configuration(int index, std::string description,
                                             std::vector<std::string> dns = {},
                                             std::vector<std::string> gateways = {},
                                             bool dhcp = false) {
  platform::AdapterConfiguration configuration;
  configuration.interface_index = index;
  configuration.description = std::move(description);
  configuration.dns_server_search_order = std::move(dns);
  configuration.default_ip_gateway = std::move(gateways);
  configuration.dhcp_enabled = dhcp;
  return configuration;
}

class AdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::OutboundIp.Set("");
    state::VpnState.Update(ConnectionState::Disconnected);
  }
  void TearDown() override {
    state::OutboundIp.Set("");
    state::VpnState.Update(ConnectionState::Disconnected);
  }

  // A machine of the usual kinds: wired, wireless, the tunnel, an old TAP adapter, a chip-named
  // one, one without a WMI record, one without addresses and a macOS-style utun.
  void SeedMachine() {
    fakes_.network.SetAdapters({
        Interface(12, "Ethernet", {"192.168.1.23"}, {"fe80::1"}),
        Interface(14, "WLAN", {}, {"2001:db8::14"}),
        Interface(18, "Tarnwick ZTNA Client Adapter", {"10.8.0.6"}),
        Interface(20, "Local Area Connection", {"10.3.0.2"}),
        Interface(22, "Realtek", {"172.16.0.9"}),
        Interface(24, "No Record", {"172.16.0.10"}),
        Interface(26, "Disconnected", {}),
        Interface(28, "utun3", {}, {"fe80::28"}),
    });
    fakes_.network.SetConfigurations({
        Configuration(12, "Intel(R) Ethernet Connection (4) I219-V", {"192.168.1.1", "8.8.8.8"},
                      {"192.168.1.1", "192.168.1.254"}, true),
        Configuration(14, "Killer Wi-Fi 6 and Ethernet Combo", {"2001:db8::53"}),
        Configuration(18, "Wintun Userspace Tunnel", {"10.8.0.1"}),
        Configuration(20, "TAP-Windows Adapter V9"),
        Configuration(22, "Realtek PCIe GbE Family Controller", {"192.168.1.1"}),
        Configuration(26, "Intel(R) Ethernet Connection I217-LM"),
        Configuration(28, "Wintun Userspace Tunnel"),
    });
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  // Each test's own, as each network service has its own.
  AdapterConfigurationCache cache_;
};

TEST_F(AdaptersTest, ListsTypedAdaptersWithTheirDetails) {
  SeedMachine();
  state::OutboundIp.Set("192.168.1.23");
  auto adapters = GetNetAdapters(cache_);
  ASSERT_TRUE(adapters.ok()) << adapters.message();
  ASSERT_EQ(adapters->size(), 4u);

  const auto& ethernet = (*adapters)[0];
  EXPECT_EQ(ethernet.Index, 12);
  EXPECT_EQ(ethernet.Name, "Ethernet");
  EXPECT_EQ(ethernet.IPv4, "192.168.1.23");
  EXPECT_EQ(ethernet.IPv6, "fe80::1");
  EXPECT_EQ(ethernet.MacAddress, "00:1a:2b:3c:4d:0c");
  EXPECT_EQ(ethernet.DNS1, "192.168.1.1");
  EXPECT_EQ(ethernet.DNS2, "8.8.8.8");
  EXPECT_EQ(ethernet.Gateway, "192.168.1.1");
  EXPECT_TRUE(ethernet.DHCP);
  EXPECT_TRUE(ethernet.Primary);
  EXPECT_EQ(ethernet.Type, "Ethernet");
  EXPECT_FALSE(ethernet.WifiInfo.has_value());

  const auto& wlan = (*adapters)[1];
  EXPECT_EQ(wlan.Name, "WLAN");
  EXPECT_EQ(wlan.Type, "Wifi");  // "Wi-Fi" wins over "Ethernet"
  EXPECT_EQ(wlan.IPv4, "");
  EXPECT_EQ(wlan.DNS1, "2001:db8::53");
  EXPECT_EQ(wlan.DNS2, "");
  EXPECT_EQ(wlan.Gateway, "");
  EXPECT_FALSE(wlan.Primary);

  EXPECT_EQ((*adapters)[2].Type, "Tun");
  EXPECT_EQ((*adapters)[2].Name, "Tarnwick ZTNA Client Adapter");
  EXPECT_EQ((*adapters)[3].Type, "TAP");
  EXPECT_FALSE((*adapters)[3].DHCP);
  // Left out: the chip-named adapter and the one WMI does not know (both "Other"), the one
  // without addresses and the utun without IPv4.
}

TEST_F(AdaptersTest, UnknownOutboundAddressMarksNoAdapterPrimary) {
  SeedMachine();
  auto adapters = GetNetAdapters(cache_);
  ASSERT_TRUE(adapters.ok());
  ASSERT_FALSE(adapters->empty());
  for (const auto& adapter : *adapters) {
    SCOPED_TRACE(adapter.Name);
    // WLAN has no IPv4, the others no IPv6: an empty address is no match for an unknown one.
    EXPECT_FALSE(adapter.Primary);
  }
  state::OutboundIp.Set("2001:db8::14");
  adapters = GetNetAdapters(cache_);
  ASSERT_TRUE(adapters.ok());
  EXPECT_TRUE((*adapters)[1].Primary);
  EXPECT_FALSE((*adapters)[0].Primary);
}

TEST_F(AdaptersTest, UtunIsListedOnceItHasIPv4) {
  fakes_.network.SetAdapters({Interface(28, "utun3", {"10.9.0.2"}, {"fe80::28"})});
  fakes_.network.SetConfigurations({Configuration(28, "Wintun Userspace Tunnel")});
  auto adapters = GetNetAdapters(cache_);
  ASSERT_TRUE(adapters.ok());
  ASSERT_EQ(adapters->size(), 1u);
  EXPECT_EQ((*adapters)[0].Name, "utun3");
}

TEST_F(AdaptersTest, ListingFailureIsReturnedAndPrinted) {
  fakes_.network.SetFailure(MakeError("GetAdaptersAddresses: 8"));
  testing::internal::CaptureStdout();
  auto adapters = GetNetAdapters(cache_);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(adapters.ok());
  EXPECT_EQ(adapters.message(), "GetAdaptersAddresses: 8");
  EXPECT_EQ(out, "fail to get net interfaces: GetAdaptersAddresses: 8\n");
}

TEST_F(AdaptersTest, OneAdapterListReachesWmiOncePerAdapter) {
  SeedMachine();
  ASSERT_TRUE(GetNetAdapters(cache_).ok());
  // Every interface with an address is asked for once; "Disconnected" has none.
  EXPECT_EQ(fakes_.network.ConfigurationCalls(), 7);
  // The per-adapter lookups that follow within 10 s are answered from the cache.
  EXPECT_EQ(GetNetAdapterType("Ethernet", cache_), "Ethernet");
  EXPECT_EQ(GetDNSServers("Ethernet", cache_),
            std::make_pair(std::string("192.168.1.1"), std::string("8.8.8.8")));
  EXPECT_EQ(GetGateway("Ethernet", cache_), "192.168.1.1");
  // A second list asks again only for "No Record": a configuration not found is not kept.
  ASSERT_TRUE(GetNetAdapters(cache_).ok());
  EXPECT_EQ(fakes_.network.ConfigurationCalls(), 8);
  EXPECT_EQ(GetNetAdapterType("No Record", cache_), "Other");
  EXPECT_EQ(fakes_.network.ConfigurationCalls(), 9);
}

TEST_F(AdaptersTest, CacheEntriesExpireAfterTenSeconds) {
  SeedMachine();
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  AdapterConfigurationCache cache([&now] { return now; });

  ASSERT_TRUE(GetNetAdapterConfigurationByName("Ethernet", cache).has_value());
  EXPECT_EQ(fakes_.network.ConfigurationCalls(), 1);
  now += 9999ms;
  EXPECT_EQ(GetNetAdapterType("Ethernet", cache), "Ethernet");
  EXPECT_EQ(fakes_.network.ConfigurationCalls(), 1);
  now += 1ms;  // 10 s after it was stored
  EXPECT_EQ(GetNetAdapterType("Ethernet", cache), "Ethernet");
  EXPECT_EQ(fakes_.network.ConfigurationCalls(), 2);

  // A changed configuration shows once the entry expired.
  fakes_.network.SetConfigurations({Configuration(12, "Intel(R) Wi-Fi 6 AX201")});
  EXPECT_EQ(GetNetAdapterType("Ethernet", cache), "Ethernet");
  now += 10s;
  EXPECT_EQ(GetNetAdapterType("Ethernet", cache), "Wifi");
}

TEST_F(AdaptersTest, ExpiredEntriesArePurgedEveryTenMinutes) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  AdapterConfigurationCache cache([&now] { return now; });
  for (int i = 0; i < 50; ++i) cache.Put("adapter " + std::to_string(i), Configuration(i, "x"));
  now += 11s;
  EXPECT_FALSE(cache.Get("adapter 0").has_value());
  EXPECT_EQ(cache.Size(), 50u);  // expired, not yet purged
  now += AdapterConfigurationCache::kPurgeInterval;
  cache.Put("fresh", Configuration(99, "Ethernet"));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_TRUE(cache.Get("fresh").has_value());
}

TEST_F(AdaptersTest, CacheIsSafeForConcurrentUse) {
  SeedMachine();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, &wrong] {
      for (int i = 0; i < 200; ++i) {
        if (GetNetAdapterType(i % 2 == 0 ? "Ethernet" : "WLAN", cache_) !=
            (i % 2 == 0 ? "Ethernet" : "Wifi")) {
          ++wrong;
        }
        if (i % 50 == 0) cache_.Clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(AdaptersTest, ConfigurationLookupFailuresAreLogged) {
  SeedMachine();
  testsupport::LogCapture log;
  EXPECT_FALSE(GetNetAdapterConfigurationByName("Missing", cache_).has_value());
  EXPECT_TRUE(log.Contains(
      "[ERRO] [Net adapter conf]: get adapter by name error :no such network interface"));

  fakes_.network.SetConfigurationFailure(MakeError("Invalid query"));
  EXPECT_FALSE(GetNetAdapterConfigurationByName("Ethernet", cache_).has_value());
  EXPECT_TRUE(log.Contains("[ERRO] [Net adapter conf]: get adapter config error :Invalid query"));
  EXPECT_EQ(GetNetAdapterType("Ethernet", cache_), "Other");
  EXPECT_EQ(GetDNSServers("Ethernet", cache_), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(GetGateway("Ethernet", cache_), "");
  // A failed listing gives no adapter either.
  fakes_.network.SetFailure(MakeError("listing failed"));
  EXPECT_FALSE(GetNetAdapterConfigurationByName("WLAN", cache_).has_value());
  EXPECT_TRUE(log.Contains("get adapter by name error :listing failed"));
}

TEST_F(AdaptersTest, AddressesOfOneAdapter) {
  SeedMachine();
  EXPECT_EQ(GetAdapterIPString("Ethernet"),
            std::make_pair(std::string("192.168.1.23"), std::string("fe80::1")));
  EXPECT_EQ(GetAdapterIPString("Missing"), std::make_pair(std::string(), std::string()));
}

TEST_F(AdaptersTest, OneAdapterLookups) {
  SeedMachine();
  testsupport::LogCapture log;
  auto by_name = GetNetAdapter("WLAN", cache_);
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name->Index, 14);
  auto by_ip = GetNetAdapterByIPAddress("10.8.0.6", cache_);
  ASSERT_TRUE(by_ip.ok());
  EXPECT_EQ(by_ip->Name, "Tarnwick ZTNA Client Adapter");
  auto by_ipv6 = GetNetAdapterByIPAddress("2001:db8::14", cache_);
  ASSERT_TRUE(by_ipv6.ok());
  EXPECT_EQ(by_ipv6->Name, "WLAN");

  struct Case {
    const char* what;
    Result<NetAdapter> result;
    const char* error;
  };
  const Case cases[] = {
      {"empty name", GetNetAdapter("", cache_), "get adapter failed: name string cannot be empty"},
      {"empty ip", GetNetAdapterByIPAddress("", cache_),
       "get adapter failed: ip string cannot be empty"},
      {"unknown name", GetNetAdapter("ethernet", cache_),
       "get adapter info failed: cannot find net adapter by given name: ethernet"},
      {"unlisted name", GetNetAdapter("Realtek", cache_),
       "get adapter info failed: cannot find net adapter by given name: Realtek"},
      {"unknown ip", GetNetAdapterByIPAddress("192.168.1.2", cache_),
       "get adapter info failed: cannot find net adapter by given ip: 192.168.1.2"},
      {"forged line", GetNetAdapter("x\n2024-01-01 00:00:00 [INFO] forged", cache_),
       "get adapter info failed: cannot find net adapter by given name: "
       "x\\n2024-01-01 00:00:00 [INFO] forged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.ok());
    EXPECT_EQ(c.result.message(), c.error);
    EXPECT_TRUE(log.Contains(std::string("[ERRO] ") + c.error));
  }
  EXPECT_FALSE(log.Contains("\n2024-01-01 00:00:00 [INFO] forged"));

  fakes_.network.SetFailure(MakeError("listing failed"));
  testing::internal::CaptureStdout();
  auto failed = GetNetAdapter("WLAN", cache_);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "get adapter list failed: cannot get adapter list from this machine");
  testing::internal::CaptureStdout();
  auto failed_ip = GetNetAdapterByIPAddress("10.8.0.6", cache_);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(failed_ip.ok());
  EXPECT_EQ(failed_ip.message(),
            "get adapter list failed: cannot get adapter list from this machine");
}

TEST_F(AdaptersTest, CurrentDnsFallsBackInOrder) {
  SeedMachine();
  // Tunnel down, outbound address unknown.
  EXPECT_EQ(GetCurrentDns(cache_), "default");
  // Tunnel down: the adapter of the outbound address.
  state::OutboundIp.Set("192.168.1.23");
  EXPECT_EQ(GetCurrentDns(cache_), "192.168.1.1");
  // Tunnel up: the tunnel adapter's first server.
  state::VpnState.Update(ConnectionState::Connected);
  EXPECT_EQ(GetCurrentDns(cache_), "10.8.0.1");
  // Reconnected is not Connected.
  state::VpnState.Update(ConnectionState::Reconnected);
  EXPECT_EQ(GetCurrentDns(cache_), "192.168.1.1");
}

TEST_F(AdaptersTest, CurrentDnsWithTunnelAdapterWithoutServer) {
  SeedMachine();
  fakes_.network.SetConfigurations({
      Configuration(12, "Intel(R) Ethernet Connection (4) I219-V", {"192.168.1.1"}),
      Configuration(14, "Intel(R) Wi-Fi 6 AX201"),
      Configuration(18, "Wintun Userspace Tunnel"),
  });
  state::VpnState.Update(ConnectionState::Connected);
  state::OutboundIp.Set("192.168.1.23");
  EXPECT_EQ(GetCurrentDns(cache_), "192.168.1.1");
  // The outbound adapter has no server either, or is not listed at all.
  state::OutboundIp.Set("2001:db8::14");
  EXPECT_EQ(GetCurrentDns(cache_), "default");
  state::OutboundIp.Set("203.0.113.9");
  EXPECT_EQ(GetCurrentDns(cache_), "default");
}

}  // namespace
}  // namespace brim::system
