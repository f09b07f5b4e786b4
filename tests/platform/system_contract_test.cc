// Contracts of system information, network information and device statistics, checked against
// the fakes and this build's backends; plus what the fakes alone do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <type_traits>

#include "host_envs.h"
#include "platform/fake/fake_host.h"

namespace brim::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// ---- system information ----

struct FakeSystemEnv {
  // The typed tests reach the backend by the member name `info`, so the host environment has to
  // use the same name.
  fake::FakeSystemInfo info;
  // The contract sets variables through the environment, not through SystemInfo, so each backend
  // can supply its own way; GetEnv must then see the value.
  void SetEnv(const std::string& name, const std::string& value) { info.SetEnv(name, value); }
};

// Env must be default-constructible and offer `info` and `SetEnv`. GoogleTest builds a new fixture
// for each test, so nothing set in one environment object carries over to the next test.
template <typename Env>
class SystemInfoContract : public ::testing::Test {
 protected:
  Env env_;
};
using SystemBackends = ::testing::Types<FakeSystemEnv, HostSystemEnv>;
// Has to stand before the first TYPED_TEST of the suite; each test body is then compiled and run
// once per type in the list.
TYPED_TEST_SUITE(SystemInfoContract, SystemBackends);

TYPED_TEST(SystemInfoContract, DescribesTheMachineConsistently) {
  // `this->` is needed because the fixture is a dependent base class. Binding to SystemInfo& keeps
  // the calls on the interface that both backends share.
  SystemInfo& info = this->env_.info;
  auto host = info.HostName();
  ASSERT_TRUE(host.ok());
  EXPECT_FALSE(host->empty());
  auto drive = info.SystemDrive();
  ASSERT_TRUE(drive.ok());
  EXPECT_FALSE(drive->empty());
  // A second read must agree with the first, whether or not a backend keeps the answer between
  // calls.
  EXPECT_EQ(*info.SystemDrive(), *drive);
  EXPECT_FALSE(info.TempDir().empty());
  EXPECT_EQ(info.TempDir(), info.TempDir());
  EXPECT_GT(info.ProcessId(), 0);
  EXPECT_FALSE(info.ExecutableDir().empty());
  // Only success is checked here and on the next line, since the values depend on where and how
  // the tests are run.
  EXPECT_TRUE(info.WorkingDir().ok());
  EXPECT_TRUE(info.IsInteractiveSession().ok());
  const std::string separator = info.PathSeparator();
  EXPECT_TRUE(separator == "/" || separator == "\\") << separator;

  EXPECT_FALSE(info.GetEnv("BRIM_TEST_SURELY_UNSET_9c1").has_value());
  this->env_.SetEnv("BRIM_TEST_SET_9c1", "a value");
  // Comparing the optional with the text also fails when the variable is unset, so no separate
  // has_value check is needed.
  EXPECT_EQ(info.GetEnv("BRIM_TEST_SET_9c1"), "a value");
}

TEST(FakeSystemInfoTest, ReturnsWhatTheTestSetIncludingFailures) {
  fake::FakeSystemInfo info;
  info.SetSystemDrive(MakeError("Failed to get system drive"));
  info.SetHostName(MakeError("no host"));
  info.SetInteractive(true);
  EXPECT_EQ(info.SystemDrive().message(), "Failed to get system drive");
  EXPECT_FALSE(info.HostName().ok());
  EXPECT_TRUE(*info.IsInteractiveSession());
  info.SetSystemDrive(std::string("D:"));
  EXPECT_EQ(*info.SystemDrive(), "D:");
  // The failed read and the later one that gave "D:" both count, so failures are part of the
  // tally.
  EXPECT_EQ(info.SystemDriveCalls(), 2);
}

// ---- service dispatcher ----

TEST(FakeServiceDispatcherTest, WaitsForTheTestAndCanRefuseToRun) {
  fake::FakeServiceDispatcher dispatcher;
  // Atomic because the callbacks run while Run is busy on another thread, and the test reads
  // `stops` before that thread is joined.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> asked{false};
  std::atomic<int> stops_unasked{0};  // no stop until asked
  // Run blocks until the stop is triggered, so it needs a thread of its own; the test thread plays
  // the service manager.
  std::thread service([&] {
    EXPECT_TRUE(dispatcher
                    .Run(
                        "svc", [&] { ++starts; },
                        [&] {
                          if (!asked) ++stops_unasked;
                          ++stops;
                        })
                    .ok());
  });
  ASSERT_TRUE(dispatcher.WaitUntilRunning(5s));
  EXPECT_EQ(stops, 0);
  // Must be set before TriggerStop: the stop callback may run at once, and would otherwise count a
  // proper stop as unasked.
  asked = true;
  dispatcher.TriggerStop();
  // Once joined, Run has returned, so a second or late stop made during Run would show in the
  // counts below.
  service.join();
  EXPECT_EQ(stops_unasked, 0);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(dispatcher.StartReturned());

  fake::FakeServiceDispatcher refusing;
  refusing.SetRunFailure(
      MakeError("The service process could not connect to the service controller.", 1063));
  auto status = refusing.Run(
      "svc", [&] { ++starts; }, [&] { ++stops; });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().code, 1063);
  // Still 1 from the first dispatcher, as both runs share the counter: a refused Run must not call
  // start.
  EXPECT_EQ(starts, 1);
  // A refused Run is counted as a call all the same.
  EXPECT_EQ(refusing.RunCalls(), 1);
}

// ---- network information ----

struct FakeNetworkEnv {
  fake::FakeNetworkInfo network;
  // Sets up one loopback and one active adapter, the two kinds the contract tells apart, with
  // values that meet its checks: positive indexes, one mask per IPv4 address, DNS servers on the
  // active adapter alone.
  FakeNetworkEnv() {
    NetAdapter loopback;
    loopback.name = "Loopback Pseudo-Interface 1";
    loopback.index = 1;
    loopback.up = true;
    loopback.loopback = true;
    loopback.ipv4 = {"127.0.0.1"};
    loopback.ipv4_masks = {"255.0.0.0"};
    NetAdapter ethernet;
    ethernet.name = "Ethernet";
    ethernet.description = "Intel(R) Ethernet Connection I219-V";
    ethernet.index = 12;
    // The length is given because the first byte is zero: built from the bare literal, the string
    // would end there and be empty instead of holding 6 bytes.
    ethernet.hardware_address = std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6);
    ethernet.up = true;
    ethernet.ipv4 = {"192.168.1.10"};
    ethernet.ipv4_masks = {"255.255.255.0"};
    ethernet.dns_servers = {"10.0.0.53", "fe80::1", "8.8.4.4"};
    ethernet.gateways = {"192.168.1.1"};
    network.SetAdapters({loopback, ethernet});
    std::vector<AdapterConfiguration> configurations;
    // Each configuration is derived from the same adapter struct that Adapters() reports, so
    // descriptions, DNS servers and gateways agree when the contract compares the two views.
    for (const auto& adapter : {loopback, ethernet}) {
      configurations.push_back(*ConfigurationFromAdapters({adapter}, adapter.index));
    }
    network.SetConfigurations(configurations);
    network.SetLocalAddress(std::string("127.0.0.1"));
    // 80 microseconds lies well under the two-second limit the echo test sets.
    network.SetEchoReplies({std::chrono::microseconds(80)});
  }
  // The argument is unused because the answer is fixed. The list must match the Ethernet adapter's
  // `dns_servers` above, order included, so change both together.
  std::vector<std::string> ExpectedDns(const std::vector<NetAdapter>& /*adapters*/) const {
    return {"10.0.0.53", "fe80::1", "8.8.4.4"};
  }
  // Read as a compile-time trait of the environment. When true, an adapter that is down, loopback
  // or without IPv4 must list no DNS servers.
  static constexpr bool kDnsOnlyOnActiveAdapters = true;
};

// Env must offer `network`, `ExpectedDns` and `kDnsOnlyOnActiveAdapters`; a new environment that
// lacks one of them fails to compile.
template <typename Env>
class NetworkInfoContract : public ::testing::Test {
 protected:
  Env env_;
};
using NetworkBackends = ::testing::Types<FakeNetworkEnv, HostNetworkEnv>;
TYPED_TEST_SUITE(NetworkInfoContract, NetworkBackends);

TYPED_TEST(NetworkInfoContract, AdaptersAreWellFormedAndDnsGoesToActiveAdapters) {
  auto adapters = this->env_.network.Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.message();
  ASSERT_FALSE(adapters->empty());
  bool saw_loopback = false;
  for (const auto& adapter : *adapters) {
    SCOPED_TRACE(adapter.name);
    EXPECT_FALSE(adapter.name.empty());
    EXPECT_GT(adapter.index, 0);
    // Addresses and masks are parallel lists, paired by position, so their lengths must match.
    EXPECT_EQ(adapter.ipv4.size(), adapter.ipv4_masks.size());
    EXPECT_TRUE(adapter.hardware_address.empty() || adapter.hardware_address.size() >= 6);
    saw_loopback = saw_loopback ||
                   (adapter.loopback && !adapter.ipv4.empty() && adapter.ipv4[0] == "127.0.0.1");
    // An adapter with only IPv6 addresses counts as inactive here. In the fake, index 12 is active
    // and index 1 is not, because it is loopback.
    const bool active = adapter.up && !adapter.loopback && !adapter.ipv4.empty();
    if (active) {
      EXPECT_EQ(adapter.dns_servers, this->env_.ExpectedDns(*adapters));
    } else if (TypeParam::kDnsOnlyOnActiveAdapters) {
      EXPECT_TRUE(adapter.dns_servers.empty());
    }
    if (adapter.loopback) {
      EXPECT_TRUE(adapter.hardware_address.empty());
    }
  }
  // Checked after the loop because the loopback adapter may stand anywhere in the list.
  EXPECT_TRUE(saw_loopback);
}

TYPED_TEST(NetworkInfoContract, ConfigurationDescribesAddressedAdapters) {
  NetworkInfo& network = this->env_.network;
  auto adapters = network.Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.message();
  int addressed = 0;
  for (const auto& adapter : *adapters) {
    SCOPED_TRACE(adapter.name);
    auto configuration = network.AdapterConfigurationByIndex(adapter.index);
    ASSERT_TRUE(configuration.ok()) << configuration.message();
    // No address of either family means a successful result holding no configuration, not an
    // error.
    if (adapter.ipv4.empty() && adapter.ipv6.empty()) {
      EXPECT_FALSE(configuration->has_value());
      continue;
    }
    ++addressed;
    ASSERT_TRUE(configuration->has_value());
    // Two layers are unwrapped: the result of the call, then the optional inside it. Both were
    // asserted above.
    const AdapterConfiguration& found = **configuration;
    EXPECT_EQ(found.interface_index, adapter.index);
    EXPECT_EQ(found.description, adapter.description);
    EXPECT_EQ(found.dns_server_search_order, adapter.dns_servers);
    EXPECT_EQ(found.default_ip_gateway, adapter.gateways);
    // Checks that each address is contained, not that the lists are equal, so the configuration
    // may hold other addresses too, such as IPv6 ones.
    for (const auto& address : adapter.ipv4) {
      EXPECT_NE(std::find(found.ip_address.begin(), found.ip_address.end(), address),
                found.ip_address.end());
    }
  }
  // Without this, a machine whose adapters all lack addresses would pass with nothing compared.
  EXPECT_GT(addressed, 0);
  // An index assumed to belong to no adapter: the lookup must succeed and come back empty.
  auto missing = network.AdapterConfigurationByIndex(987654);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TYPED_TEST(NetworkInfoContract, CountersNameEveryAdapterAndNeverGoBack) {
  NetworkInfo& network = this->env_.network;
  auto adapters = network.Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.message();
  // Must be read after the adapters. Traffic keeps flowing on a real machine, so the later reading
  // may be larger; in the other order the comparisons below could fail.
  auto counters = network.Counters();
  ASSERT_TRUE(counters.ok()) << counters.message();
  for (const auto& adapter : *adapters) {
    SCOPED_TRACE(adapter.name);
    auto found = std::find_if(counters->begin(), counters->end(),
                              [&](const InterfaceCounters& c) { return c.name == adapter.name; });
    ASSERT_NE(found, counters->end());
    EXPECT_GE(found->bytes_received, adapter.bytes_received);
    EXPECT_GE(found->bytes_sent, adapter.bytes_sent);
  }
}

TYPED_TEST(NetworkInfoContract, CountersOfOneInterfaceAgreeWithTheListAndNameNoOther) {
  NetworkInfo& network = this->env_.network;
  auto counters = network.Counters();
  ASSERT_TRUE(counters.ok()) << counters.message();
  ASSERT_FALSE(counters->empty());
  for (const auto& listed : *counters) {
    SCOPED_TRACE(listed.name);
    // The second read comes from what a backend keeps between calls.
    std::optional<InterfaceCounters> previous = listed;
    for (int read = 0; read < 2; ++read) {
      auto one = network.CountersOf(listed.name);
      ASSERT_TRUE(one.ok()) << one.message();
      ASSERT_TRUE(one->has_value());
      EXPECT_EQ((*one)->name, listed.name);
      EXPECT_GE((*one)->bytes_received, previous->bytes_received);
      EXPECT_GE((*one)->bytes_sent, previous->bytes_sent);
      // Each reading becomes the floor for the next, so the listed value and the two reads must
      // form a sequence that never falls.
      previous = *one;
    }
  }
  // Names of nothing, a careless caller's paths among them.
  for (const std::string& name :
       {std::string("no such adapter"), std::string(), std::string(".."), std::string("../.."),
        counters->front().name + "/../" + counters->front().name,
        counters->front().name + "/statistics", std::string(300, 'x'),
        counters->front().name + std::string(1, '\0')}) {
    // Joined as "X/../X", a name leads back to a real entry if a backend pastes it into a path,
    // and the trailing zero byte vanishes if the name is cut as a C string. Both must count as
    // unknown names, which is a success without a value.
    auto none = network.CountersOf(name);
    ASSERT_TRUE(none.ok()) << none.message();
    EXPECT_FALSE(none->has_value()) << name;
  }
}

TYPED_TEST(NetworkInfoContract, AdapterExistsAnswersAsTheListNamesThem) {
  NetworkInfo& network = this->env_.network;
  auto adapters = network.Adapters();
  ASSERT_TRUE(adapters.ok()) << adapters.message();
  for (const auto& adapter : *adapters) {
    SCOPED_TRACE(adapter.name);
    auto exists = network.AdapterExists(adapter.name);
    ASSERT_TRUE(exists.ok()) << exists.message();
    EXPECT_TRUE(*exists);
  }
  const std::string longest(300, 'x');
  // An empty, overlong or slightly altered name must give a plain false, not an error. "lo\n"
  // would match the Linux loopback adapter if the newline were dropped.
  for (const std::string& name : {std::string("Tarnwick ZTNA Client Adapter #7 not here"),
                                  std::string(), longest, std::string("lo\n")}) {
    SCOPED_TRACE(name);
    auto exists = network.AdapterExists(name);
    ASSERT_TRUE(exists.ok()) << exists.message();
    EXPECT_FALSE(*exists);
  }
}

TYPED_TEST(NetworkInfoContract, LocalAddressTowardsLoopbackIsLoopback) {
  NetworkInfo& network = this->env_.network;
  auto local = network.LocalAddressTowards("127.0.0.1", 80);
  ASSERT_TRUE(local.ok()) << local.message();
  EXPECT_EQ(*local, "127.0.0.1");
  // Only the host backend is held to refusing bad input. Ports 0 and 70000 lie outside the usable
  // range of 1 to 65535.
  if constexpr (!std::is_same_v<TypeParam, FakeNetworkEnv>) {
    for (const auto& [ip, port] : std::vector<std::pair<std::string, int>>{
             {"not-an-address", 80}, {"127.0.0.1", 0}, {"127.0.0.1", 70000}, {"", 80}}) {
      EXPECT_FALSE(network.LocalAddressTowards(ip, port).ok()) << ip << ":" << port;
    }
  }
}

TYPED_TEST(NetworkInfoContract, EchoReachesLoopbackAndRefusesNonAddresses) {
  NetworkInfo& network = this->env_.network;
  auto rtt = network.Echo("127.0.0.1", 1, 24, 2000ms);
  ASSERT_TRUE(rtt.ok()) << rtt.message();
  EXPECT_GE(rtt->count(), 0);
  // The limit becomes 2,000,000 microseconds, the same as the timeout passed in, so a reply has to
  // come in below it.
  EXPECT_LT(*rtt, std::chrono::microseconds(2000ms));
  if constexpr (!std::is_same_v<TypeParam, FakeNetworkEnv>) {
    EXPECT_FALSE(network.Echo("localhost", 2, 24, 200ms).ok());
    EXPECT_FALSE(network.Echo("300.1.1.1", 3, 24, 200ms).ok());
  }
}

// For the host backend this holds only on a machine with no system proxy set, so a configured one
// makes the test fail.
TYPED_TEST(NetworkInfoContract, NoSystemProxyUnlessConfigured) {
  NetworkInfo& network = this->env_.network;
  for (const char* scheme : {"http", "https", "socks"}) {
    auto proxy = network.ProxyFor("https://127.0.0.1/", scheme);
    ASSERT_TRUE(proxy.ok()) << proxy.message();
    // The proxy is dereferenced only when the check fails, because GoogleTest evaluates the
    // streamed message just then, and in that case a value exists.
    EXPECT_FALSE(proxy->has_value()) << scheme << ": " << (*proxy)->proxy;
  }
}

TEST(NetworkCommonTest, PickProxyFromWinHttpLists) {
  struct Case {
    const char* list;
    const char* scheme;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {"proxy.corp:8080", "http", "proxy.corp:8080"},
           {"proxy.corp:8080", "https", "proxy.corp:8080"},
           {"proxy.corp:8080", "socks", ""},
           {"http=a:1;https=b:2;socks=c:3", "https", "b:2"},
           {"http=a:1;https=b:2;socks=c:3", "socks", "c:3"},
           {"HTTP=a:1 https=b:2", "http", "a:1"},
           {"https=b:2", "http", ""},
           {"http=;https=b:2", "http", ""},
           {"", "http", ""},
           {";;", "https", ""},
       }) {
    // A bare entry serves http and https but not socks. Entries may be split by semicolons or
    // spaces, and scheme names ignore case. A scheme that is absent or has an empty value gives an
    // empty string, as "http=;https=b:2" does for http.
    EXPECT_EQ(PickProxy(c.list, c.scheme), c.expected) << c.list << " / " << c.scheme;
  }
}

TEST(NetworkCommonTest, BypassListsMatchAsWinHttpDoes) {
  struct Case {
    const char* list;
    const char* host;
    bool bypassed;
  };
  for (const Case& c : std::vector<Case>{
           {"<local>", "intranet", true},
           {"<local>", "www.example.com", false},
           {"*.corp.example;10.*", "app.corp.example", true},
           {"*.corp.example;10.*", "10.1.2.3", true},
           {"*.corp.example;10.*", "corp.example", false},
           {"WWW.Example.com", "www.example.COM", true},
           {"", "anything", false},
           {"*", "anything", true},
       }) {
    EXPECT_EQ(BypassMatches(c.list, c.host), c.bypassed) << c.list << " / " << c.host;
  }
}

TEST(FakeNetworkTest, CountersOfSeeAdaptersComeAndGo) {
  fake::FakeNetworkInfo network;
  EXPECT_FALSE(network.CountersOf("Ethernet")->has_value());
  NetAdapter ethernet;
  ethernet.name = "Ethernet";
  ethernet.bytes_received = 5;
  ethernet.bytes_sent = 7;
  network.SetAdapters({ethernet});
  auto found = network.CountersOf("Ethernet");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->bytes_received, 5U);
  EXPECT_EQ((*found)->bytes_sent, 7U);
  // The failure takes precedence over the adapter that is still set, and it stays until cleared
  // with nullopt.
  network.SetFailure(MakeError("counters", 5));
  EXPECT_EQ(network.CountersOf("Ethernet").error().code, 5);
  network.SetFailure(std::nullopt);
  network.SetAdapters({});
  EXPECT_FALSE(network.CountersOf("Ethernet")->has_value());
}

TEST(FakeNetworkTest, FailsWhenTold) {
  fake::FakeNetworkInfo network;
  network.SetFailure(MakeError("getadaptersaddresses", 111));
  EXPECT_EQ(network.Adapters().error().code, 111);
  network.SetFailure(std::nullopt);
  EXPECT_TRUE(network.Adapters()->empty());
  // The failed call and the good one both count.
  EXPECT_EQ(network.Calls(), 2);
}

// ---- device statistics ----

struct FakeDeviceEnv {
  fake::FakeDeviceStats device;
};
// Both environments must name their backend `device`; as above, each test gets a fresh one.
template <typename Env>
class DeviceStatsContract : public ::testing::Test {
 protected:
  Env env_;
};
using DeviceBackends = ::testing::Types<FakeDeviceEnv, HostDeviceEnv>;
TYPED_TEST_SUITE(DeviceStatsContract, DeviceBackends);

TYPED_TEST(DeviceStatsContract, ReportsPlausibleFigures) {
  DeviceStats& device = this->env_.device;
  auto load = device.CpuLoad(50ms);
  ASSERT_TRUE(load.ok()) << load.message();
  EXPECT_GE(*load, 0.0);
  EXPECT_LE(*load, 100.0);
  auto memory = device.Memory();
  ASSERT_TRUE(memory.ok());
  EXPECT_GT(memory->total_bytes, 0u);
  // Available memory may equal the total but never exceed it.
  EXPECT_LE(memory->available_bytes, memory->total_bytes);
  auto bits = device.Bits();
  ASSERT_TRUE(bits.ok());
  EXPECT_TRUE(*bits == 32 || *bits == 64);
  auto model = device.CpuModel();
  // A machine may have no model name to give, but then the error must be kNotFound; another code
  // fails the test.
  if (model.ok()) {
    EXPECT_FALSE(model->empty());
    EXPECT_NE(model->front(), ' ');
    EXPECT_NE(model->back(), ' ');
  } else {
    EXPECT_EQ(model.error().code, kNotFound);
  }
}

TEST(FakeDeviceTest, RecordsWindowsAndReturnsWhatWasSet) {
  fake::FakeDeviceStats device;
  device.SetCpuLoad(MakeError("pdh failed"));
  device.SetBits(32);
  EXPECT_FALSE(device.CpuLoad(3000ms).ok());
  EXPECT_EQ(*device.Bits(), 32);
  // The window is recorded even though the call failed, and exactly one entry shows that Bits adds
  // none.
  EXPECT_THAT(device.CpuWindows(), ElementsAre(3000ms));
}

// ---- the bundle ----

TEST(FakeHostTest, InstallsEverySeamAndRestoresTheDefault) {
  Host& before = Current();
  {
    fake::FakeHost fakes;
    // Declared after `fakes`, so it is destroyed first: the previous host is back in place before
    // the fakes it pointed to are gone.
    ScopedHost scoped(fakes.host());
    EXPECT_EQ(Current().registry, &fakes.registry);
    EXPECT_EQ(Current().process, &fakes.process);
    EXPECT_EQ(Current().system, &fakes.system);
    EXPECT_EQ(Current().service, &fakes.service);
    EXPECT_EQ(Current().network, &fakes.network);
    EXPECT_EQ(Current().device, &fakes.device);
    // Writes through the installed host and then reads from the fake itself, which shows that
    // calls reach this very object.
    ASSERT_TRUE((*Current().registry->CreateKey("SOFTWARE\\X"))->SetString("V", "fake").ok());
    EXPECT_EQ(fakes.registry.Value("SOFTWARE\\X", "V")->text, "fake");
  }
  EXPECT_EQ(Current().registry, before.registry);
  EXPECT_NE(Current().registry, nullptr);
  EXPECT_NE(Current().device, nullptr);
}

}  // namespace
}  // namespace brim::platform
