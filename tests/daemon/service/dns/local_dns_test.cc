#include "daemon/service/dns/local_dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/lib/timing/timing.h"
#include "tests/daemon/service/dns/dns_peer.h"
#include "tests/support/command_run.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace brim::dns {
namespace {

using namespace std::chrono_literals;
using constant::ConnectionState;
using dnstest::Ask;
using dnstest::Bytes;
using dnstest::MakeQuery;
using dnstest::ReadMessage;
using dnstest::Responder;
using testsupport::Eventually;

// The tests follow these moves: a start takes 1 to 2, a stop takes 2 back to 1, and a failed bind
// gives 0. From 0 a start is refused until CheckLocalDNS finds the port free and sets 1 again.
constexpr auto kIdle = static_cast<ConnectionState>(1);
constexpr auto kRunning = static_cast<ConnectionState>(2);
constexpr auto kUnavailable = static_cast<ConnectionState>(0);

// How long a test waits before calling a query unanswered: well past the scaled 2 s deadline.
constexpr auto kNoReply = 400ms;

std::shared_ptr<const std::map<std::string, int>> Apps(std::map<std::string, int> apps) {
  return std::make_shared<const std::map<std::string, int>>(std::move(apps));
}

// The leading bool of an entry doesn't decide whether its servers are used: entry "14" with true
// and entry "1" with false both end up in the upstream list.
state::InterfaceDnsMap Saved(std::map<std::string, model::NetInterfaceDNSInfo> saved) {
  return std::make_shared<const std::map<std::string, model::NetInterfaceDNSInfo>>(
      std::move(saved));
}

// Failures come back as readable text instead of an empty string, so a failed comparison shows
// whether no datagram came at all or one came without a usable answer.
std::string AddressOf(const std::optional<Bytes>& reply) {
  if (!reply) return "<no reply>";
  auto read = ReadMessage(*reply);
  if (!read || read->answers.empty()) return "<no answer>";
  return read->answers[0].address;
}

// A free UDP port on 127.0.0.1 at the time of asking.
uint16_t FreePort() {
  uint16_t port = 0;
  int fd = dnstest::BoundSocket("127.0.0.1", 0, &port);
  // The socket must be closed before the number is handed out, or the resolver couldn't bind it.
  close(fd);
  return port;
}

class LocalDnsTest : public ::testing::Test {
 protected:
  // These objects outlive a single test, so whatever one test changed has to be overwritten here
  // before the next one starts a resolver.
  void SetUp() override {
    state::AppDomains.Update(Apps({{"*.corp.example", 1}, {"gw.corp.example", 1}}));
    state::ServerAddress.Set("gw.corp.example");
    state::VpnServerIp.Update("127.0.0.4");
    state::VpnState.Update(ConnectionState::Connected);
    state::InterfaceDnsBackup.Update(Saved({}));
    // A start is accepted from the idle state and refused from the running or unavailable one, so
    // a value left by an earlier test would make Start() fail.
    SetLocalDnsState(kIdle);
    // Upstreams share one port on different loopback addresses, as real servers share 53.
    upstream_a_ = std::make_unique<Responder>("127.0.0.2", 0, "1.1.1.2");
    ASSERT_TRUE(upstream_a_->ok());
    port_ = upstream_a_->port();
    // Just the first responder gets its port from the system. The other two must bind that same
    // number on their own addresses, which fails if another socket holds it, hence the message on
    // the assertion below.
    upstream_b_ = std::make_unique<Responder>("127.0.0.3", port_, "1.1.1.3");
    gateway_ = std::make_unique<Responder>("127.0.0.4", port_, "10.0.0.4");
    ASSERT_TRUE(upstream_b_->ok() && gateway_->ok()) << "upstream port " << port_ << " taken";
  }
  // The resolver ends first, while the responders it may be talking to and the log capture it
  // writes to still exist.
  void TearDown() override { resolver_.reset(); }

  ResolverOptions Options(uint16_t listen_port = 0) const {
    ResolverOptions options;
    options.listen_port = listen_port;
    options.upstream_port = port_;
    options.default_servers = {"127.0.0.2", "127.0.0.3"};
    options.is_windows7 = [] { return true; };
    options.exchange_timeout = std::chrono::milliseconds(100);
    return options;
  }

  std::unique_ptr<Resolver> Make(ResolverOptions options) {
    return std::make_unique<Resolver>(tasks_.AsSpawner(), std::move(options));
  }

  Resolver& Start(ResolverOptions options) {
    resolver_ = Make(std::move(options));
    EXPECT_TRUE(resolver_->StartupLocalDNS());
    return *resolver_;
  }
  Resolver& Start() { return Start(Options()); }

  std::optional<Bytes> Query(const std::string& name, uint16_t type = 1, uint16_t id = 0x2222) {
    return Ask(resolver_->port(), MakeQuery(id, name, type));
  }

  testsupport::LogCapture log_;
  uint16_t port_ = 0;
  std::unique_ptr<Responder> upstream_a_, upstream_b_, gateway_;
  tasks::TaskGroup tasks_;  // the owner's: outlives the resolver
  std::unique_ptr<Resolver> resolver_;
};

TEST_F(LocalDnsTest, AnswersLocallyAndSteersApplicationNames) {
  Start();
  EXPECT_EQ(state::LocalDnsState.Value(), kRunning);
  // The state is published in two places, and a start or stop has to update both of them.
  EXPECT_EQ(state::LocalDnsStateCode.Get(), kRunning);
  EXPECT_TRUE(log_.Contains("local dns服务启动成功。"));

  auto ptr = ReadMessage(Query("4.0.0.127.in-addr.arpa", 12).value_or(Bytes{}));
  ASSERT_TRUE(ptr);
  EXPECT_EQ(ptr->rcode, 3);
  EXPECT_TRUE(ptr->answers.empty());

  for (const std::string name : {"localhost", "localhost."}) {
    SCOPED_TRACE(name);
    auto local = ReadMessage(Query(name, 1, 0x7777).value_or(Bytes{}));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->id, 0x7777);
    ASSERT_EQ(local->answers.size(), 1u);
    EXPECT_EQ(local->answers[0].address, "127.0.0.1");
    EXPECT_EQ(local->answers[0].ttl, 3600u);
  }
  // The sum over the three responders is zero, so the reverse lookup and both localhost queries
  // were answered without any forwarding.
  EXPECT_EQ(upstream_a_->queries() + upstream_b_->queries() + gateway_->queries(), 0);

  // A wildcard application goes to the gateway's virtual address, its reply relayed.
  EXPECT_EQ(AddressOf(Query("a.corp.example")), "10.0.0.4");
  EXPECT_EQ(gateway_->queries(), 1);
  EXPECT_TRUE(log_.Contains("请求的是4层域名类型应用：*.corp.example"));
  // The gateway's own name never goes into the tunnel, though it is listed and matches.
  EXPECT_EQ(AddressOf(Query("gw.corp.example")), "1.1.1.2");
  // Still 1 from the query before: the count would be 2 if the gateway's name had gone through the
  // tunnel.
  EXPECT_EQ(gateway_->queries(), 1);
  EXPECT_TRUE(log_.Contains("local dns收到了portal的dns解析请求,响应不是4层应用。"));
}

TEST_F(LocalDnsTest, DefaultServersInOrderAndSavedServersReplaceThem) {
  upstream_a_.reset();
  upstream_a_ = std::make_unique<Responder>("127.0.0.2", port_, "", /*silent=*/true);
  ASSERT_TRUE(upstream_a_->ok());
  Start();
  EXPECT_EQ(AddressOf(Query("www.example.org")), "1.1.1.3");
  EXPECT_EQ(upstream_a_->queries(), 1);  // tried first, silent until its deadline
  EXPECT_EQ(upstream_b_->queries(), 1);
  EXPECT_TRUE(log_.Contains("dns而配置为空，设置默认的dns服务器地址为：[127.0.0.2 127.0.0.3]"));

  // The watcher takes DNS1/DNS2 of the saved adapters, leaving out 127.0.0.1 and blanks.
  resolver_->CheckLocalDNS();
  state::InterfaceDnsBackup.Update(
      Saved({{"11", {true, "127.0.0.1", "127.0.0.3"}}, {"12", {false, "", ""}}}));
  ASSERT_TRUE(Eventually([&] { return resolver_->UpstreamServers()->size() == 1; }));
  EXPECT_EQ(*resolver_->UpstreamServers(), std::vector<std::string>{"127.0.0.3"});
  EXPECT_EQ(AddressOf(Query("www.example.org")), "1.1.1.3");
  EXPECT_EQ(upstream_a_->queries(), 1);  // the defaults are no longer tried
  // An empty map, or one with nothing usable, leaves the list as it was.
  state::InterfaceDnsBackup.Update(Saved({}));
  state::InterfaceDnsBackup.Update(Saved({{"13", {true, "127.0.0.1", ""}}}));
  state::InterfaceDnsBackup.Update(Saved({{"14", {true, "127.0.0.2", ""}}}));
  ASSERT_TRUE(Eventually([&] { return resolver_->UpstreamServers()->front() == "127.0.0.2"; }));
  EXPECT_EQ(resolver_->UpstreamServers()->size(), 1u);
  EXPECT_TRUE(log_.Contains("Watching DNS server address state."));
}

TEST_F(LocalDnsTest, NoReplyForApplicationWhileVirtualAddressEmptyOrGatewaySilent) {
  Start();
  Responder silent_gateway("127.0.0.9", port_, "", /*silent=*/true);
  ASSERT_TRUE(silent_gateway.ok());
  auto send = [&](int fd, const Bytes& query) {
    sockaddr_in to = dnstest::Endpoint("127.0.0.1", resolver_->port());
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // No virtual address: the query is dropped. The one engine thread takes queries in their
  // order, so once a later one is answered the dropped one has been handled: no reply can come.
  const int dropped = dnstest::BoundSocket("127.0.0.1", 0);
  const int unanswered = dnstest::BoundSocket("127.0.0.1", 0);
  ASSERT_TRUE(dropped >= 0 && unanswered >= 0);
  state::VpnServerIp.Update("");
  send(dropped, MakeQuery(1, "a.corp.example"));
  EXPECT_EQ(AddressOf(Query("localhost")), "127.0.0.1");
  // A silent gateway: one attempt, logged, and given up.
  state::VpnServerIp.Update("127.0.0.9");
  send(unanswered, MakeQuery(2, "b.corp.example"));
  ASSERT_TRUE(Eventually([&] { return resolver_->UnansweredQueries() == 1; }));
  EXPECT_FALSE(dnstest::ReceiveFor(dropped, 0ms));
  EXPECT_FALSE(dnstest::ReceiveFor(unanswered, 0ms));
  close(dropped);
  close(unanswered);
  EXPECT_EQ(gateway_->queries(), 0);
  EXPECT_TRUE(Eventually([&] { return silent_gateway.queries() == 1; }));
  EXPECT_TRUE(log_.Contains("隧道状态为已启动，但是未获取到vpn服务端虚ip。"));
  EXPECT_TRUE(log_.Contains("请求网关dns【127.0.0.9】服务器，解析【b.corp.example】域名错误："));
  EXPECT_EQ(upstream_a_->queries() + upstream_b_->queries(), 0);

  // With the tunnel down the query still goes on, with an error line.
  state::VpnState.Update(ConnectionState::Disconnected);
  state::VpnServerIp.Update("127.0.0.4");
  EXPECT_EQ(AddressOf(Query("c.corp.example")), "10.0.0.4");
  EXPECT_TRUE(log_.Contains("隧道未启动，但收到了发给local dns服务的请求"));
}

TEST_F(LocalDnsTest, SpoofedRepliesAreIgnoredAndTheRealOneRelayed) {
  // Before the real reply the upstream's side sends replies from the wrong port, the wrong
  // address, with the wrong id and with another question; the real one comes with the name in
  // other letter case, which still matches.
  int wrong_port = dnstest::BoundSocket("127.0.0.2", 0);
  // The port is right and just the address is wrong, the mirror image of wrong_port. Together they
  // check that the resolver compares both parts of the sender.
  int wrong_address = dnstest::BoundSocket("127.0.0.5", port_);
  ASSERT_GE(wrong_port, 0);
  ASSERT_GE(wrong_address, 0);
  // The callback runs on the responder's thread. What it sends through fd comes from the genuine
  // address and port, so those replies have to be rejected by their content. Each false reply has
  // its own 6.6.6.x address, so a failed check names the one that got through.
  upstream_a_->set_before_reply([&](int fd, const Bytes& query, const sockaddr_in& peer) {
    auto send = [&](int from, const Bytes& bytes) {
      sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             sizeof peer);
    };
    send(wrong_port, dnstest::MakeAnswer(query, "6.6.6.1"));
    send(wrong_address, dnstest::MakeAnswer(query, "6.6.6.2"));
    send(fd, dnstest::MakeAnswer(query, "6.6.6.3", /*id_offset=*/1));
    send(fd, dnstest::MakeAnswer(query, "6.6.6.4", 0, std::string("evil.example")));
    send(fd, dnstest::MakeAnswer(query, "6.6.6.5", 0, std::nullopt, /*type=*/28));
    Bytes no_question = dnstest::MakeAnswer(query, "6.6.6.6");
    // Bytes 4 and 5 of the header hold the question count, high byte first, so clearing byte 5
    // turns the count of 1 into 0 while the question's bytes stay in place.
    no_question[5] = 0;  // QDCOUNT 0
    send(fd, no_question);
    send(fd, Bytes{0xde, 0xad});
    send(fd, dnstest::MakeAnswer(query, "1.1.1.2", 0, std::string("WWW.Example.ORG")));
  });
  Start();
  resolver_->CheckLocalDNS();
  // With a single server in the list there is no second one to fall back to, so a rejected reply
  // can't be hidden by an answer from upstream_b_.
  state::InterfaceDnsBackup.Update(Saved({{"1", {false, "127.0.0.2", ""}}}));
  // The list is empty until the watcher takes the first saved entry, since the defaults are used
  // at query time and aren't stored in it.
  ASSERT_TRUE(Eventually([&] { return !resolver_->UpstreamServers()->empty(); }));
  for (uint16_t id : {0x0101, 0x0202, 0x0303}) {
    auto reply = Query("www.example.org", 1, id);
    EXPECT_EQ(AddressOf(reply), "1.1.1.2");
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReadMessage(*reply)->id, id);
  }
  // Each forwarded query left from a socket of its own.
  auto ports = upstream_a_->source_ports();
  ASSERT_EQ(ports.size(), 3u);
  // This fails just when all three ports are equal. Two may coincide, because the system can hand
  // out the port of a socket that is already closed.
  EXPECT_FALSE(ports[0] == ports[1] && ports[1] == ports[2]);
  EXPECT_EQ(upstream_b_->queries(), 0);
  // The upstream's thread sends from the two sockets: it ends before they are closed.
  upstream_a_.reset();
  close(wrong_port);
  close(wrong_address);
}

TEST_F(LocalDnsTest, ErrorCodeWithoutQuestionIsTheAnswer) {
  // FORMERR with no question section, as servers send for queries they cannot read: first with
  // another id (ignored), then with the query's id, which is relayed before the real reply.
  upstream_a_->set_before_reply([](int fd, const Bytes& query, const sockaddr_in& peer) {
    for (uint16_t offset : {1, 0}) {
      Bytes formerr(12, 0);
      formerr[0] = static_cast<uint8_t>((dnstest::Get16(query, 0) + offset) >> 8);
      formerr[1] = static_cast<uint8_t>(dnstest::Get16(query, 0) + offset);
      formerr[2] = 0x81;
      formerr[3] = 0x81;  // RA, rcode 1
      sendto(fd, formerr.data(), formerr.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
             sizeof peer);
    }
  });
  Start();
  auto reply = Query("www.example.org", 1, 0x3131);
  ASSERT_TRUE(reply);
  auto read = ReadMessage(*reply);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, 0x3131);
  EXPECT_EQ(read->rcode, 1);
  EXPECT_EQ(read->qdcount, 0);
  EXPECT_EQ(upstream_b_->queries(), 0);
}

TEST_F(LocalDnsTest, HostileQueriesDoNotStopTheServer) {
  Start();
  Bytes response = MakeQuery(1, "www.example.org");
  response[2] |= 0x80;
  // 300 bytes without a dot form a single label, far over the 63 bytes that DNS allows.
  Bytes long_name = MakeQuery(2, std::string(300, 'a'));
  // Eleven bytes is one short of the 12-byte header. The pair 0xc0 0x0c is a compression pointer
  // to offset 12, its own position, so a decoder that follows pointers without a limit would never
  // finish.
  const Bytes hostile[] = {
      Bytes{},
      Bytes{0x00},
      Bytes(11, 0xff),
      Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},  // a question promised, none there
      Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1},  // pointer loop
      MakeQuery(3, std::vector<dnstest::QuestionSpec>{}),
      response,
      long_name,
      Bytes(5000, 0x41),
  };
  // Each datagram leaves from a socket that is closed at once. No reply is awaited, and any the
  // resolver might send has nowhere to go.
  for (const auto& bytes : hostile) {
    int fd = dnstest::BoundSocket("127.0.0.1", 0);
    sockaddr_in to = dnstest::Endpoint("127.0.0.1", resolver_->port());
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
  }
  // A localhost query needs no upstream, so this answer depends on nothing but the resolver still
  // serving.
  EXPECT_EQ(AddressOf(Query("localhost")), "127.0.0.1");
  EXPECT_EQ(upstream_a_->queries() + upstream_b_->queries(), 0);
  EXPECT_TRUE(log_.Contains("要解析的域名为空。"));
  EXPECT_EQ(state::LocalDnsState.Value(), kRunning);
}

TEST_F(LocalDnsTest, QueriesRunInParallel) {
  // The upstream answers only once it holds four queries: a resolver that waited for each
  // reply before taking the next query would see every exchange time out.
  upstream_a_->hold_until(4);
  Start();
  std::atomic<int> answered{0};
  std::vector<std::jthread> askers;
  askers.reserve(4);
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&, i] {
      auto reply = Ask(resolver_->port(), MakeQuery(static_cast<uint16_t>(100 + i), "p.example"));
      if (AddressOf(reply) == "1.1.1.2") ++answered;
    });
  }
  askers.clear();
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(upstream_b_->queries(), 0);
}

TEST_F(LocalDnsTest, UpstreamListSwappedWhileQueriesAreInFlight) {
  Start();
  resolver_->CheckLocalDNS();
  // Every asker swaps the list before each of its queries: the swaps land while the other
  // askers' queries are in flight.
  std::atomic<int> swaps{0};
  std::atomic<int> good{0};
  std::vector<std::jthread> askers;
  askers.reserve(4);
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const char* server = (swaps++ % 2 == 0) ? "127.0.0.2" : "127.0.0.3";
        state::InterfaceDnsBackup.Update(Saved({{"1", {false, server, ""}}}));
        auto address =
            AddressOf(Ask(resolver_->port(), MakeQuery(static_cast<uint16_t>(t * 100 + i),
                                                       "swap" + std::to_string(i) + ".example")));
        if (address == "1.1.1.2" || address == "1.1.1.3") ++good;
      }
    });
  }
  askers.clear();
  EXPECT_EQ(good, 100);
  EXPECT_GT(upstream_a_->queries() + upstream_b_->queries(), 0);
}

TEST_F(LocalDnsTest, StopAndRestartOnTheSamePort) {
  // A fixed number is needed because with port 0 the second start could get another port, and the
  // check for silence after the stop needs a known one.
  const uint16_t port = FreePort();
  Start(Options(port));
  EXPECT_EQ(AddressOf(Query("localhost")), "127.0.0.1");
  resolver_->StopLocalDNS();
  EXPECT_EQ(state::LocalDnsState.Value(), kIdle);
  EXPECT_EQ(state::LocalDnsStateCode.Get(), kIdle);
  EXPECT_TRUE(log_.Contains("关闭local dns服务成功。"));
  EXPECT_TRUE(log_.Contains("local dns服务器关闭成功。"));
  EXPECT_FALSE(Ask(port, MakeQuery(1, "localhost"), kNoReply));

  // After a stop the same Resolver object must start again, and the application names have to work
  // as before, which the last query below checks.
  ASSERT_TRUE(resolver_->StartupLocalDNS());
  EXPECT_EQ(resolver_->port(), port);
  EXPECT_EQ(AddressOf(Ask(port, MakeQuery(2, "localhost"))), "127.0.0.1");
  EXPECT_EQ(AddressOf(Ask(port, MakeQuery(3, "x.corp.example"))), "10.0.0.4");

  // Running already: refused with the state in the log.
  EXPECT_FALSE(resolver_->StartupLocalDNS());
  EXPECT_TRUE(log_.Contains("local dns服务启动失败，当前local dns服务状态为：2"));
  resolver_->StopLocalDNS();
  // Nothing to stop: logged, state untouched.
  SetLocalDnsState(kRunning);
  resolver_->StopLocalDNS();
  EXPECT_TRUE(log_.Contains("关闭dns服务时出现了错误，进行recover操作:"));
  EXPECT_EQ(state::LocalDnsState.Value(), kRunning);
}

TEST_F(LocalDnsTest, BusyPortMakesTheResolverUnavailable) {
  uint16_t port = 0;
  int holder = dnstest::BoundSocket("127.0.0.1", 0, &port);
  ASSERT_GE(holder, 0);
  resolver_ = Make(Options(port));
  resolver_->CheckLocalDNS();
  EXPECT_EQ(state::LocalDnsState.Value(), kUnavailable);
  EXPECT_TRUE(log_.Contains("本机的53端口尝试监听失败，可能是被占用，错误信息："));

  SetLocalDnsState(kIdle);
  EXPECT_FALSE(resolver_->StartupLocalDNS());
  EXPECT_EQ(state::LocalDnsStateCode.Get(), kUnavailable);
  EXPECT_TRUE(log_.Contains("dns服务启动失败，错误信息："));
  close(holder);
  // From 0 nothing starts again, even with the port free.
  EXPECT_FALSE(resolver_->StartupLocalDNS());
  EXPECT_EQ(resolver_->port(), 0);

  resolver_->CheckLocalDNS();  // the port is free now
  EXPECT_EQ(state::LocalDnsState.Value(), kIdle);
  EXPECT_TRUE(log_.Contains("本机的53端口尝试监听成功，可以启动local dns服务。"));
  EXPECT_TRUE(resolver_->StartupLocalDNS());
  EXPECT_EQ(tasks_.Running(), 1u) << "one server watcher, however often the port is probed";

  // The watcher is the owner's task but ends with the resolver, not only with the owner's stop.
  resolver_.reset();
  EXPECT_TRUE(Eventually([&] { return tasks_.Running() == 0; }));
  EXPECT_FALSE(tasks_.StopRequested());
}

TEST_F(LocalDnsTest, CheckDoesNothingOffWindows7) {
  ResolverOptions options = Options();
  options.is_windows7 = [] { return false; };
  resolver_ = Make(options);
  SetLocalDnsState(kRunning);
  resolver_->CheckLocalDNS();
  state::InterfaceDnsBackup.Update(Saved({{"1", {false, "127.0.0.2", ""}}}));
  EXPECT_EQ(tasks_.Running(), 0u) << "no watcher was started";
  EXPECT_TRUE(resolver_->UpstreamServers()->empty());
  EXPECT_EQ(state::LocalDnsState.Value(), kRunning);
  EXPECT_FALSE(log_.Contains("Watching DNS server address state."));
}

// dig, an independent client, against the resolver.
TEST_F(LocalDnsTest, DigResolvesThroughTheResolver) {
  const char* dig = "/usr/bin/dig";
  ASSERT_EQ(access(dig, X_OK), 0) << "dig is missing: install Debian's dnsutils";
  Start();
  auto run = [&](const std::string& args) {
    std::string command = std::string(dig) + " @127.0.0.1 -p " + std::to_string(resolver_->port()) +
                          " +time=2 +tries=1 " + args;
    return testsupport::RunCommand(command).out;
  };
  std::string local = run("localhost A");
  EXPECT_NE(local.find("status: NOERROR"), std::string::npos) << local;
  EXPECT_NE(local.find("3600\tIN\tA\t127.0.0.1"), std::string::npos) << local;
  std::string app = run("+short app.corp.example A");
  EXPECT_EQ(app, "10.0.0.4\n");
  std::string ptr = run("-x 127.0.0.1");
  EXPECT_NE(ptr.find("status: NXDOMAIN"), std::string::npos) << ptr;
}

// A flood against a silent upstream holds no more exchanges than the limit: the rest are dropped
// (their askers time out), and the slots come free again at the deadline.
TEST_F(LocalDnsTest, FloodHoldsNoMoreExchangesThanTheLimit) {
  upstream_a_.reset();
  upstream_a_ = std::make_unique<Responder>("127.0.0.2", port_, "", /*silent=*/true);
  ASSERT_TRUE(upstream_a_->ok());
  ResolverOptions options = Options();
  options.default_servers = {"127.0.0.2"};
  options.max_in_flight = 2;
  options.exchange_timeout = std::chrono::milliseconds(300);
  Start(options);
  int fd = dnstest::BoundSocket("127.0.0.1", 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = dnstest::Endpoint("127.0.0.1", resolver_->port());
  auto send = [&](uint16_t id) {
    Bytes query = MakeQuery(id, "flood" + std::to_string(id) + ".example");
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  for (uint16_t id = 1; id <= 20; ++id) send(id);
  EXPECT_TRUE(Eventually([&] { return log_.Contains("too many queries in flight"); }));
  EXPECT_TRUE(Eventually([&] { return upstream_a_->queries() >= 2; }));
  EXPECT_EQ(upstream_a_->queries(), 2) << "the 18 past the limit never left";
  // Once the two time out, a new query is forwarded again.
  uint16_t next = 100;
  EXPECT_TRUE(Eventually([&] {
    send(next++);
    return upstream_a_->queries() > 2;
  }));
  close(fd);
}

// A server that refuses (nothing listens on its port) is left at once for the next one, well
// before its deadline.
TEST_F(LocalDnsTest, RefusingServerIsLeftForTheNextAtOnce) {
  ResolverOptions options = Options();
  options.default_servers = {"127.0.0.6", "127.0.0.3"};
  options.exchange_timeout = std::chrono::seconds(30);
  Start(options);
  EXPECT_EQ(AddressOf(Ask(resolver_->port(), MakeQuery(5, "refused.example"), 5s)), "1.1.1.3");
  EXPECT_EQ(upstream_b_->queries(), 1);
}

// Two stops at once: one stops the server, the other finds none; a start after both works.
TEST_F(LocalDnsTest, TwoStopsAtOnce) {
  Start();
  EXPECT_EQ(AddressOf(Query("localhost")), "127.0.0.1");
  {
    std::jthread a([&] { resolver_->StopLocalDNS(); });
    std::jthread b([&] { resolver_->StopLocalDNS(); });
  }
  EXPECT_TRUE(log_.Contains("local dns服务器关闭成功。"));
  EXPECT_TRUE(log_.Contains("关闭dns服务时出现了错误，进行recover操作:"));
  EXPECT_EQ(state::LocalDnsStateCode.Get(), kIdle);
  EXPECT_EQ(resolver_->port(), 0);
  ASSERT_TRUE(resolver_->StartupLocalDNS());
  EXPECT_EQ(AddressOf(Query("localhost")), "127.0.0.1");
}

}  // namespace
}  // namespace brim::dns
