// The network service over a real mutual-TLS gRPC connection on 127.0.0.1, with the inventory,
// the knock and the waits injected; the web probe goes to the HTTPS portal stand-in.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/service/client/service/network_service.h"
#include "daemon/service/session/portal.h"
#include "daemon/service/state/state.h"
#include "daemon/service/wintun/adapter.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/test_pki.h"
#include "tools/gatewaysim/portal_sim.h"

namespace brim::service {
namespace {

using constant::ConnectionState;
using constant::UserLoginState;
using google::protobuf::Empty;
using testsupport::Eventually;

// What the injected collaborators saw and answer.
struct World {
  std::mutex mutex;
  testsupport::ManualTimers timers;
  std::atomic<int> knocks{0};
  std::atomic<int> failing_knock{0};  // 1-based knock that fails; 0: none
  std::atomic<int> counter_reads{0};
  std::atomic<int> resolves{0};
  std::atomic<bool> channel_comes_up{true};
  std::atomic<int> tunnel_starts{0};
  std::atomic<uint64_t> bytes_in{0};
  Result<std::vector<system::NetAdapter>> adapters = std::vector<system::NetAdapter>{};
  std::vector<system::ProxyInfo> proxies;
  std::string probe_url;
  platform::CurlLibrary curl;

  NetworkDeps Deps() {
    NetworkDeps deps;
    deps.security_auth = [this]() -> Status {
      const int n = ++knocks;
      if (n == failing_knock) return MakeError("no reply");
      return Ok();
    };
    deps.connect_mgm = [this]() -> Status {
      if (channel_comes_up) state::MgmChannelState.Update(ConnectionState::Connected);
      return Ok();
    };
    deps.start_tunnel = [this] {
      ++tunnel_starts;
      state::VpnState.Update(ConnectionState::Connecting);
    };
    deps.stop_tunnel = [] { state::VpnState.Update(ConnectionState::Disconnected); };
    deps.adapter_io = [this](const std::string& name) -> Result<system::AdapterIOCounter> {
      ++counter_reads;
      if (name != wintun::kAdapterName) return MakeError("wrong adapter " + name);
      system::AdapterIOCounter counter;
      counter.Name = name;
      counter.ByteIn = bytes_in;
      counter.ByteOut = 2 * bytes_in;
      return counter;
    };
    deps.adapters = [this] {
      std::lock_guard lock(mutex);
      return adapters;
    };
    deps.adapter = [](const std::string& name) -> Result<system::NetAdapter> {
      if (name != wintun::kAdapterName) return MakeError("not found");
      system::NetAdapter adapter;
      adapter.Name = name;
      adapter.IPv4 = "198.19.0.2";
      adapter.DNS1 = "198.19.0.1";
      return adapter;
    };
    deps.routes = [] {
      return std::vector<system::Route>{{"0.0.0.0", "192.168.1.1", "0.0.0.0", "192.168.1.10"},
                                        {"10.0.0.0", "OnLink", "255.0.0.0", "10.0.0.5"}};
    };
    deps.current_dns = [] { return std::string("10.0.0.53"); };
    deps.proxies = [this] {
      std::lock_guard lock(mutex);
      return proxies;
    };
    deps.web_reachable = [this](const std::stop_token& stop) {
      return session::WebIsReachable(curl, probe_url, stop);
    };
    deps.resolve = [this](const std::string& name) -> Result<std::vector<std::string>> {
      ++resolves;
      if (name == "gw.test") return std::vector<std::string>{"198.18.0.2", "198.18.0.3"};
      return MakeError("no such host");
    };
    deps.timers = timers.AsTimers();
    return deps;
  }
};

class NetworkServiceGrpcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::MakeTempDir("network_grpc_test"));
    auto ca = testsupport::MakeCa("Network Service Test CA");
    // The web probe finds its trusted CA through an environment variable that names a file, so the
    // certificate goes to disk. The gRPC side takes the same certificate from memory.
    testsupport::WriteText(*dir_ + "/ca.pem", ca.cert);
    // NOLINTBEGIN(concurrency-mt-unsafe): before this suite starts any thread
    setenv("SSL_CERT_FILE", (*dir_ + "/ca.pem").c_str(), 1);
    // An inherited value could name another CA bundle, which would not vouch for the portal's
    // certificate.
    unsetenv("CURL_CA_BUNDLE");
    // NOLINTEND(concurrency-mt-unsafe)
    auto local =
        testsupport::IssueCert(ca, {.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}});
    // The server demands a client certificate and verifies it against the test CA, so this one
    // must come from the same CA for the handshake to succeed.
    auto client =
        testsupport::IssueCert(ca, {.common_name = "ui", .server = false, .client = true});
    grpc::SslServerCredentialsOptions server_options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    server_options.pem_root_certs = ca.cert;
    server_options.pem_key_cert_pairs.push_back({local.key, local.cert});
    // The World and the records come before the service, which is built from both; tear-down
    // deletes them after it.
    world_ = new World();
    records_ = new Diagnostics();
    service_ = new NetworkService(*records_, world_->Deps());
    grpc::ServerBuilder builder;
    // Port 0 in the address lets the system pick a free one. gRPC writes the chosen port here
    // during BuildAndStart, and a value still at 0 afterwards means that the bind failed.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(server_options), &port);
    builder.RegisterService(service_);
    server_ = builder.BuildAndStart().release();
    ASSERT_NE(port, 0);
    grpc::SslCredentialsOptions client_options{ca.cert, client.key, client.cert};
    stub_ =
        ::client::NetworkService::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                              grpc::SslCredentials(client_options)))
            .release();
    portal_ = new gatewaysim::PortalSim(local.cert, local.key);
    ASSERT_GT(portal_->Start(), 0);
    // The portal's port is known only after Start, so the probe address is filled in after the
    // service was built. That works because web_reachable reads it at call time.
    world_->probe_url = "https://127.0.0.1:" + std::to_string(portal_->Port()) +
                        std::string(gatewaysim::kPortalProbePath);
  }

  static void TearDownTestSuite() {
    server_->Shutdown(std::chrono::system_clock::now());
    delete stub_;
    delete server_;
    delete service_;
    delete records_;
    portal_->Stop();
    delete portal_;
    delete world_;
    delete dir_;
  }

  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Covers the state and switches that tests share, but not probe_url, bytes_in or
  // state::OvpnConfig. A test that changes the probe address or the VPN configuration puts it back
  // itself.
  static void Reset() {
    state::LoginState.Update(UserLoginState::Logout);
    state::UserToken.Update("");
    state::VpnState.Update(ConnectionState::Disconnected);
    state::MgmChannelState.Update(ConnectionState::Disconnected);
    state::BaselineItems.Set({});
    state::ServerAddress.Set("");
    state::OutboundIp.Set("");
    state::VpnClientIp.Set("");
    state::PingLatencyMs.Set(0);
    world_->knocks = 0;
    world_->failing_knock = 0;
    world_->resolves = 0;
    world_->counter_reads = 0;
    world_->tunnel_starts = 0;
    world_->channel_comes_up = true;
    std::lock_guard lock(world_->mutex);
    world_->proxies.clear();
    world_->adapters = std::vector<system::NetAdapter>{};
  }

  // Makes a new context for each call, since gRPC does not allow one to be reused. The deadline
  // uses real time, so a stuck call fails after 20 seconds. In Call().get() the temporary lives
  // until the end of the full statement, which covers a blocking call.
  static std::unique_ptr<grpc::ClientContext> Call() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return context;
  }

  // Pointers let the suite set-up build these objects and the tear-down destroy them in a chosen
  // order, instead of leaving that to static initialisation and destruction.
  static std::string* dir_;
  static World* world_;
  static Diagnostics* records_;
  static NetworkService* service_;
  static grpc::Server* server_;
  static ::client::NetworkService::Stub* stub_;
  static gatewaysim::PortalSim* portal_;
};

std::string* NetworkServiceGrpcTest::dir_ = nullptr;
World* NetworkServiceGrpcTest::world_ = nullptr;
Diagnostics* NetworkServiceGrpcTest::records_ = nullptr;
NetworkService* NetworkServiceGrpcTest::service_ = nullptr;
grpc::Server* NetworkServiceGrpcTest::server_ = nullptr;
::client::NetworkService::Stub* NetworkServiceGrpcTest::stub_ = nullptr;
gatewaysim::PortalSim* NetworkServiceGrpcTest::portal_ = nullptr;

TEST_F(NetworkServiceGrpcTest, StartTunnelRowsOverTheWire) {
  struct Case {
    const char* name;
    UserLoginState login;
    std::string token;
    ConnectionState vpn;
    int failing_knock;
    bool channel_comes_up;
    bool baseline_passes;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"row 1: logged out with the tunnel up", UserLoginState::Logout, "t",
       ConnectionState::Connected, 0, true, true, 501, "用户尚未登录，无法建立VPN连接"},
      {"row 2: no token", UserLoginState::Login, "", ConnectionState::Disconnected, 0, true, true,
       501, "尚未设置登录凭证，无法建立VPN连接"},
      {"row 3: reconnected counts as under way", UserLoginState::Login, "t",
       ConnectionState::Reconnected, 0, true, true, 501,
       "当前VPN隧道已经连接或正在连接中，无法再建立VPN连接"},
      {"row 4: knock fails", UserLoginState::Login, "t", ConnectionState::Failed, 1, true, true,
       500, "安全认证失败！"},
      {"row 5: channel stays down", UserLoginState::Login, "t", ConnectionState::Disconnected, 0,
       false, true, 501, "安全网络构建中，请稍后再试"},
      {"row 6: baseline fails", UserLoginState::Login, "t", ConnectionState::Disconnected, 0, true,
       false, 503, "基线检测未通过，无法建立隧道连接"},
      {"row 7: from Failed", UserLoginState::Login, "t", ConnectionState::Failed, 0, true, true,
       200, "操作成功！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    state::LoginState.Update(c.login);
    state::UserToken.Update(c.token);
    state::VpnState.Update(c.vpn);
    world_->failing_knock = c.failing_knock;
    world_->channel_comes_up = c.channel_comes_up;
    model::Item item;
    item.Name = "firewall";
    item.Result = c.baseline_passes;
    state::BaselineItems.Set({item});
    ::client::BasicResponse reply;
    const grpc::Status status = stub_->StartTunnel(Call().get(), Empty(), &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.code(), c.code);
    EXPECT_EQ(reply.message(), c.message);
    EXPECT_EQ(world_->tunnel_starts, c.code == 200 ? 1 : 0);
    if (c.code == 200) {
      EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connecting);
    }
  }
}

TEST_F(NetworkServiceGrpcTest, NetworkInformationUsesTheTunnelAddressOnlyWhenConnected) {
  state::OutboundIp.Set("192.168.1.10");
  state::VpnClientIp.Set("198.19.0.2");
  // Reconnected is included because it still reports the outbound address, although StartTunnel
  // treats the same state as connected or under way.
  for (const auto& [vpn, ip] : std::vector<std::pair<ConnectionState, std::string>>{
           {ConnectionState::Reconnected, "192.168.1.10"},
           {ConnectionState::Connected, "198.19.0.2"},
           {ConnectionState::Disconnected, "192.168.1.10"}}) {
    state::VpnState.Update(vpn);
    ::client::NetworkInformation info;
    ASSERT_TRUE(stub_->GetNetworkInformation(Call().get(), Empty(), &info).ok());
    EXPECT_EQ(info.ip(), ip) << static_cast<int>(vpn);
    EXPECT_EQ(info.dns(), "10.0.0.53");
  }
}

// Reads the four items, moving time for the three 2-second waits.
std::vector<::client::NetworkInspectItem> Inspect(::client::NetworkService::Stub& stub,
                                                  testsupport::ManualTimers& timers) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = stub.InspectNetwork(&context, Empty());
  std::vector<::client::NetworkInspectItem> items;
  ::client::NetworkInspectItem item;
  for (int i = 0; i < 2 && reader->Read(&item); ++i) items.push_back(item);
  EXPECT_TRUE(timers.Step(std::chrono::seconds(2), 3));
  while (reader->Read(&item)) items.push_back(item);
  EXPECT_TRUE(reader->Finish().ok());
  return items;
}

TEST_F(NetworkServiceGrpcTest, InspectionWithAnIpServerAndNoProxies) {
  testsupport::LogCapture log(logger::Level::kInfo);
  state::ServerAddress.Set("127.0.0.1");
  const auto items = Inspect(*stub_, world_->timers);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].group(), ::client::InspectGroup_Connection);
  EXPECT_TRUE(items[0].pass());  // the HTTPS stand-in answered 200
  EXPECT_EQ(items[0].message(), "");
  EXPECT_EQ(items[1].name(), ::client::InspectItem_Gateway_Resolve);
  EXPECT_EQ(items[1].message(), "服务器地址为IP地址，无需解析，默认通过");
  EXPECT_TRUE(items[1].pass());
  EXPECT_EQ(world_->resolves, 0);
  EXPECT_EQ(items[2].name(), ::client::InspectItem_Gateway_Connection);
  EXPECT_EQ(items[2].message(), "检测网关能否正常连接");
  EXPECT_TRUE(items[2].pass());
  EXPECT_EQ(world_->knocks, 3);
  EXPECT_EQ(items[3].group(), ::client::InspectGroup_Proxy);
  EXPECT_EQ(items[3].name(), ::client::InspectItem_Proxy);
  EXPECT_EQ(items[3].message(), "null");
  EXPECT_TRUE(items[3].pass());
  EXPECT_TRUE(log.Contains("[client message][network]: Start network inspection"));
  EXPECT_TRUE(log.Contains("[client message][network]: network reachable: true")) << log.Text();
  EXPECT_TRUE(log.Contains("[client message][network]: gateway resolve: true"));
}

TEST_F(NetworkServiceGrpcTest, InspectionFailures) {
  struct Case {
    const char* name;
    std::string server;
    int failing_knock;
    std::string probe;  // empty: the stand-in's probe page
    std::vector<system::ProxyInfo> proxies;
    bool reachable;
    std::string resolve_message;
    bool resolved;
    int knocks;
    std::string proxy_json;
  };
  const std::string refused_probe =
      "https://127.0.0.1:" + std::to_string(portal_->Port()) + "/missing";
  const Case cases[] = {
      {"a name that resolves; the second knock fails",
       "gw.test",
       2,
       "",
       {},
       true,
       "解析网关IP地址成功，地址为：198.18.0.2",
       true,
       2,
       "null"},
      {"a name that does not resolve; a 404 probe; a proxy",
       "nowhere.test",
       1,
       refused_probe,
       {{"http", "Environment[HTTP_PROXY]|http://<username>:<password>@10.0.0.8:3128"}},
       false,
       "无法解析网关地址对应的IP",
       false,
       1,
       R"([{"Name":"http","Data":"Environment[HTTP_PROXY]|http://<username>:<password>@10.0.0.8:3128"}])"},
  };
  const std::string probe = world_->probe_url;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    state::ServerAddress.Set(c.server);
    world_->failing_knock = c.failing_knock;
    if (!c.probe.empty()) world_->probe_url = c.probe;
    {
      std::lock_guard lock(world_->mutex);
      world_->proxies = c.proxies;
    }
    const auto items = Inspect(*stub_, world_->timers);
    world_->probe_url = probe;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].pass(), c.reachable);
    EXPECT_EQ(items[1].message(), c.resolve_message);
    EXPECT_EQ(items[1].pass(), c.resolved);
    EXPECT_FALSE(items[2].pass());
    EXPECT_EQ(world_->knocks, c.knocks);  // none after the first failure
    EXPECT_EQ(items[3].pass(), c.proxies.empty());
    EXPECT_EQ(items[3].message(), c.proxy_json);  // members in the record's order
  }
}

TEST_F(NetworkServiceGrpcTest, NetworkStateStreamSendsItsFirstRecordAfterThreeSeconds) {
  testsupport::LogCapture log(logger::Level::kInfo);
  state::PingLatencyMs.Set(42);
  world_->bytes_in = 1000;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = stub_->GetNetworkStateStream(&context, Empty());
  ASSERT_TRUE(world_->timers.WaitForPending(1));
  EXPECT_EQ(world_->counter_reads, 0);  // nothing built during the first 3 s
  world_->timers.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(world_->counter_reads, 0);
  world_->timers.Advance(std::chrono::milliseconds(1));
  ::client::NetworkState record;
  ASSERT_TRUE(reader->Read(&record));
  EXPECT_EQ(record.ping(), 42);
  EXPECT_EQ(record.bytesin(), 1000u);
  EXPECT_EQ(record.bytesout(), 2000u);
  world_->bytes_in = 5000;
  ASSERT_TRUE(world_->timers.Step(std::chrono::seconds(3), 1));
  ASSERT_TRUE(reader->Read(&record));
  EXPECT_EQ(record.bytesin(), 5000u);
  // The caller leaves: the server's wait ends with it.
  context.TryCancel();
  (void)reader->Finish();
  EXPECT_TRUE(Eventually([&] { return world_->timers.Pending() == 0; }));
  EXPECT_TRUE(log.Contains("[client message][network]: Get network state stream."));
}

TEST_F(NetworkServiceGrpcTest, NetworkStateRecordLeavesCountersAtZeroWithoutTheAdapter) {
  // Works on a separate set of dependencies and calls NetworkStateRecord directly, so the shared
  // service keeps its own adapter_io.
  NetworkDeps deps = world_->Deps();
  deps.adapter_io = [](const std::string&) -> Result<system::AdapterIOCounter> {
    return MakeError("get adapter io failed: cannot find the adapter by given name x");
  };
  // The latency is passed on unchanged, negative or not, and the failed counter read does not
  // affect it.
  state::PingLatencyMs.Set(-1);
  const auto record = NetworkStateRecord(deps);
  EXPECT_EQ(record.bytesin(), 0u);
  EXPECT_EQ(record.bytesout(), 0u);
  EXPECT_EQ(record.ping(), -1);
}

TEST_F(NetworkServiceGrpcTest, AdaptersRoutesAndVpnInformation) {
  testsupport::LogCapture log(logger::Level::kInfo);
  {
    std::lock_guard lock(world_->mutex);
    // The failure is expected to surface as a failed gRPC status with this same text, unlike
    // StartTunnel, which reports refusals inside its reply.
    world_->adapters = MakeError("fail to list");
  }
  ::client::NetAdapterCollection adapters;
  grpc::Status status = stub_->GetNetworkAdapters(Call().get(), Empty(), &adapters);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.error_message(), "fail to list");
  EXPECT_TRUE(log.Contains("[client message][network]:error occur when get adapters fail to list"));

  system::NetAdapter wifi;
  wifi.Index = 7;
  wifi.Name = "Wi-Fi";
  wifi.IPv4 = "192.168.1.10";
  wifi.MacAddress = "00:1a:2b:3c:4d:5e";
  wifi.DHCP = true;
  wifi.Primary = true;
  wifi.Type = "Wifi";
  // The negative level checks that the sign survives the conversion and the wire.
  wifi.WifiInfo = system::WifiInfo{"home", "WPA2", -40};
  system::NetAdapter tun;
  tun.Index = 9;
  tun.Name = std::string(wintun::kAdapterName);
  // No WifiInfo is set here, so the reply must leave the field absent rather than send an empty
  // one.
  tun.Type = "Tun";
  {
    std::lock_guard lock(world_->mutex);
    world_->adapters = std::vector<system::NetAdapter>{wifi, tun};
  }
  status = stub_->GetNetworkAdapters(Call().get(), Empty(), &adapters);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(adapters.adapters_size(), 2);
  EXPECT_EQ(adapters.adapters(0).index(), 7);
  EXPECT_EQ(adapters.adapters(0).macaddress(), "00:1a:2b:3c:4d:5e");
  EXPECT_TRUE(adapters.adapters(0).dhcp());
  EXPECT_TRUE(adapters.adapters(0).primary());
  EXPECT_EQ(adapters.adapters(0).wifiinfo().ssid(), "home");
  EXPECT_EQ(adapters.adapters(0).wifiinfo().level(), -40);
  EXPECT_EQ(adapters.adapters(1).type(), "Tun");
  EXPECT_FALSE(adapters.adapters(1).has_wifiinfo());

  ::client::RouteTable routes;
  ASSERT_TRUE(stub_->GetRouteTable(Call().get(), Empty(), &routes).ok());
  ASSERT_EQ(routes.routes_size(), 2);
  // This gateway is a word and not an address, so the text must pass through without being parsed.
  EXPECT_EQ(routes.routes(1).gateway(), "OnLink");
  EXPECT_EQ(routes.routes(1).interface(), "10.0.0.5");

  model::Ovpn config;
  config.Remotes = {{"198.18.0.2", 1194, "udp"}, {"gw.test", 443, "tcp"}};
  state::OvpnConfig.Set(config);
  state::VpnState.Update(ConnectionState::Connected);
  ::client::VPNInformation vpn;
  ASSERT_TRUE(stub_->GetVPNInformation(Call().get(), Empty(), &vpn).ok());
  EXPECT_EQ(vpn.ip(), "198.19.0.2");
  EXPECT_EQ(vpn.dns1(), "198.19.0.1");
  EXPECT_EQ(vpn.dns2(), "");
  EXPECT_EQ(vpn.vpnstate(), ::client::ConnectionState_Connected);
  ASSERT_EQ(vpn.remote_size(), 2);
  EXPECT_EQ(vpn.remote(0), "198.18.0.2");
  EXPECT_EQ(vpn.remote(1), "gw.test");
  // Reset() leaves this value alone, so the test clears it itself.
  state::OvpnConfig.Set(model::Ovpn{});
}

}  // namespace
}  // namespace brim::service
