#include "daemon/service/common/utils/dns_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/service/session/session_test_env.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"

namespace brim::utils {
namespace {

using namespace std::chrono_literals;

// One answer record of a test reply.
struct Record {
  uint16_t type;      // 1 = A, 5 = CNAME
  std::string value;  // dotted address or target name
};

struct Behaviour {
  std::vector<Record> answers;
  int rcode = 0;
  std::chrono::milliseconds delay{0};
  bool silent = false;
  bool forged_first = false;  // send a reply with the wrong id before the real one
};

// Writes a dotted name as length-prefixed labels ended by a zero byte: "edge.example" becomes 4
// "edge" 7 "example" 0, 14 bytes in all. An empty name gives just the zero byte. A label must stay
// within the 63 bytes DNS allows, because its length is not checked here.
void PutName(std::string& out, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
}

// A DNS server on 127.0.0.1 built by hand from the wire format.
class TestDnsServer {
 public:
  // The socket is bound before the thread starts, so address() can be used as soon as the
  // constructor returns. A query that arrives before Serve runs waits in the socket's buffer.
  explicit TestDnsServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one and getsockname reads it back.
    // Several servers can therefore run in one test.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Receives give up after 20 ms so that Serve looks at stop_ again. Without this the join in
    // the destructor could wait forever on a quiet socket.
    timeval tv{0, 20000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread must be joined before the socket is closed, since Serve uses fd_ until its loop
  // ends. A reply still being delayed holds the destructor up until it has been sent.
  ~TestDnsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void Serve() {
    char buf[4096];
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      // A receive timeout gives -1 and a DNS header is 12 bytes, so both timeouts and fragments go
      // round the loop without being counted.
      if (n < 12) continue;
      // Counted before the silent check, so a test can see that a server which never replies was
      // asked.
      ++queries_;
      if (behaviour_.silent) continue;
      std::this_thread::sleep_for(behaviour_.delay);
      std::string query(buf, static_cast<size_t>(n));
      // Steps over the labels to the zero byte that ends the name. For "gw.example" end goes 12,
      // 15, 23, and the question is the 16 bytes from 12: a 12-byte name plus two bytes each of
      // type and class.
      size_t end = 12;
      while (end < query.size() && query[end] != 0)
        end += 1 + static_cast<unsigned char>(query[end]);
      std::string question = query.substr(12, end + 1 + 4 - 12);
      if (behaviour_.forged_first) Send(peer, Reply(query, question, 1));
      Send(peer, Reply(query, question, 0));
    }
  }

  std::string Reply(const std::string& query, const std::string& question, uint16_t id_offset) {
    std::string out;
    // The cast wraps the sum to 16 bits, so an offset of 1 turns id 0xffff into 0 and still
    // differs from the query's id.
    uint16_t id = static_cast<uint16_t>(
        ((static_cast<unsigned char>(query[0]) << 8) | static_cast<unsigned char>(query[1])) +
        id_offset);
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id & 0xff));
    // These two bytes mark a response with recursion desired and available. The low four bits of
    // the second carry the rcode, so rcode 5 gives 0x81 0x85.
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(0x80 | (behaviour_.rcode & 0x0f)));
    auto put16 = [&](uint16_t v) {
      out.push_back(static_cast<char>(v >> 8));
      out.push_back(static_cast<char>(v & 0xff));
    };
    // The four section counts: one question, the answers, then no authority and no additional
    // records. They have to match what is appended below.
    put16(1);
    put16(static_cast<uint16_t>(behaviour_.answers.size()));
    put16(0);
    put16(0);
    out += question;
    for (const auto& record : behaviour_.answers) {
      // A compression pointer: the two top bits mark it and the rest is offset 12, where the
      // question name starts. Every record is thus owned by the queried name, including an A
      // record that follows a CNAME.
      put16(0xc00c);
      put16(record.type);
      put16(1);
      // The TTL is 32 bits wide, written as a high half of 0 and a low half of 60. The expected
      // log text shows this 60.
      put16(0);
      put16(60);
      std::string rdata;
      if (record.type == 1) {
        // inet_pton already leaves the four bytes in network order, so they are copied as they
        // are.
        in_addr a{};
        inet_pton(AF_INET, record.value.c_str(), &a);
        rdata.assign(reinterpret_cast<char*>(&a), 4);
      } else {
        PutName(rdata, record.value);
      }
      // The length goes before the data, which is why rdata is built apart: 4 for an address, 14
      // for "edge.example".
      put16(static_cast<uint16_t>(rdata.size()));
      out += rdata;
    }
    return out;
  }

  void Send(const sockaddr_in& peer, const std::string& bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
           sizeof peer);
  }

  // Set before the thread starts and not changed afterwards, so Serve reads it without a lock.
  Behaviour behaviour_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

class DnsLookupTest : public ::testing::Test {
 protected:
  // The adapter waits pass at once; a silent server costs 100 ms.
  testsupport::InstantClock clock_;
  const LookupWaits waits_{
      .clock = &clock_, .stop = {}, .query_timeout = std::chrono::milliseconds(100)};
  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  sessiontest::LogCapture log_;
};

platform::NetAdapter Adapter(std::string name, std::vector<std::string> dns, bool up = true,
                             std::string description = "Intel(R) Ethernet") {
  platform::NetAdapter adapter;
  adapter.name = std::move(name);
  adapter.description = std::move(description);
  adapter.up = up;
  adapter.dns_servers = std::move(dns);
  return adapter;
}

// The loopback adapter as the Linux host reports it: named "lo", known by its flag alone.
platform::NetAdapter LinuxLoopback() {
  platform::NetAdapter adapter = Adapter("lo", {}, true, "Software Loopback Interface 1");
  adapter.loopback = true;
  adapter.ipv4 = {"127.0.0.1"};
  return adapter;
}

TEST_F(DnsLookupTest, ReadDnsConfigTable) {
  const std::vector<std::string> defaults = {"180.76.76.76:53", "8.8.8.8:53"};
  struct Case {
    const char* name;
    std::vector<platform::NetAdapter> adapters;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"ipv4 in order without repeats",
       {Adapter("Ethernet", {"192.168.1.1", "8.8.4.4"}), Adapter("Wi-Fi", {"8.8.4.4", "1.1.1.1"})},
       {"192.168.1.1:53", "8.8.4.4:53", "1.1.1.1:53"}},
      {"only ipv6 servers give the defaults",
       {Adapter("Ethernet", {"2001:4860:4860::8888"})},
       defaults},
      {"unparsable entries are skipped",
       {Adapter("Ethernet", {"not-an-ip", "9.9.9.9"})},
       {"9.9.9.9:53"}},
      {"down, loopback, tunnel and VM adapters are not sources",
       {Adapter("Ethernet", {"10.0.0.1"}, false),
        Adapter("Loopback Pseudo-Interface 1", {"10.0.0.2"}), LinuxLoopback(),
        Adapter("TARNWICK ZTNA Client Adapter", {"10.0.0.3"}),
        Adapter("vEthernet", {"10.0.0.4"}, true, "VMware Virtual Ethernet Adapter"),
        Adapter("Host-only", {"10.0.0.5"}, true, "VirtualBox Host-Only"),
        Adapter("Wi-Fi", {"10.0.0.6"})},
       {"10.0.0.6:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.network.SetAdapters(c.adapters);
    EXPECT_EQ(ReadDnsConfig(waits_), c.expected);
  }
  EXPECT_TRUE(log_.Contains("本机活动的网卡有：Wi-Fi"));
  EXPECT_TRUE(log_.Contains("根据本机网卡信息没有获取到dns配置，使用默认配置。"));
  EXPECT_TRUE(log_.Contains("跳过这块网卡，获取该网卡dns失败："));
  // The line is the fixed text and the error, nothing after it.
  const std::string text = log_.Text();
  const size_t at = text.find("跳过这块网卡，获取该网卡dns失败：");
  ASSERT_NE(at, std::string::npos);
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(line.find(" ("), std::string::npos) << line;
}

TEST_F(DnsLookupTest, OnlyTheTunnelOrLoopbackAdapterGivesAnEmptyListAfterTenAttempts) {
  const std::pair<const char*, platform::NetAdapter> cases[] = {
      {"tunnel", Adapter("Tarnwick ZTNA Client Adapter", {"10.9.0.1"})},
      {"linux loopback", LinuxLoopback()},
  };
  for (const auto& [name, adapter] : cases) {
    SCOPED_TRACE(name);
    sessiontest::LogCapture log;
    testsupport::InstantClock clock;
    platform::fake::FakeHost fakes;
    platform::ScopedHost scoped(fakes.host());
    fakes.network.SetAdapters({adapter});
    const LookupWaits waits{
        .clock = &clock, .stop = {}, .query_timeout = std::chrono::milliseconds(100)};
    EXPECT_TRUE(ReadDnsConfig(waits).empty());
    EXPECT_EQ(fakes.network.Calls(), 10);
    EXPECT_EQ(clock.Waits(), 10u);
    EXPECT_EQ(log.Count("没有获取到活动的网卡，等待1秒后重新获取。"), 10u);
    EXPECT_TRUE(log.Contains("本机没有启动的网卡"));
    // No servers: the lookup fails at once.
    EXPECT_EQ(LookupDomainIp("gw.example", waits), "");
    EXPECT_TRUE(log.Contains("解析[gw.example]地址失败"));
  }
}

TEST_F(DnsLookupTest, AdapterListingFailureGivesTheDefaults) {
  fakes_.network.SetFailure(Error{"access denied", 5});
  EXPECT_EQ(ReadDnsConfig(waits_), (std::vector<std::string>{"180.76.76.76:53", "8.8.8.8:53"}));
  EXPECT_TRUE(log_.Contains("获取本机的网卡信息失败：getadaptersaddresses: access denied"));
}

// Zero adapter listings show that both calls return before the DNS configuration is read.
TEST_F(DnsLookupTest, AddressesAndEmptyNamesNeedNoQuery) {
  EXPECT_EQ(LookupDomainIp("192.0.2.10", waits_), "192.0.2.10");
  EXPECT_EQ(LookupDomainIp("", waits_), "");
  EXPECT_TRUE(log_.Contains("DNS Lookup -> domain cannot be empty"));
  EXPECT_EQ(fakes_.network.Calls(), 0);
}

// The slow server comes first in the list, so the winner is decided by who answers and not by
// position. The 250 ms limit lies below the slow server's 300 ms delay and is measured before the
// servers are destroyed.
TEST_F(DnsLookupTest, FirstAnswerWinsAndTheSlowQueryIsTold) {
  TestDnsServer fast({{{1, "203.0.113.7"}}});
  TestDnsServer slow({{{1, "203.0.113.8"}}, 0, 300ms});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookupDomainIpAt("gw.example", {slow.address(), fast.address()}, waits_),
            "203.0.113.7");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(log_.Contains("gw.example解析出来的ip地址为:[gw.example.\t60\tIN\tA\t203.0.113.7]"));
  EXPECT_TRUE(log_.Contains("收到结束消息，退出查询。"));
}

TEST_F(DnsLookupTest, CnameBeforeTheAddressIsLoggedAndSkipped) {
  TestDnsServer server({{{5, "edge.example"}, {1, "198.51.100.4"}}});
  EXPECT_EQ(lookupDomainIpAt("gw.example", {server.address()}, waits_), "198.51.100.4");
  EXPECT_TRUE(log_.Contains("】转换为A记录格式失败"));
  EXPECT_TRUE(log_.Contains("CNAME\tedge.example."));
}

// The server replies twice, first with the query's id plus one and then with the id itself, and
// the lookup must still end with the address.
TEST_F(DnsLookupTest, ReplyWithAnotherIdIsIgnored) {
  TestDnsServer server({{{1, "198.51.100.9"}}, 0, 0ms, false, true});
  EXPECT_EQ(lookupDomainIpAt("gw.example", {server.address()}, waits_), "198.51.100.9");
}

// Three kinds of failure: an error code, a success without records, and silence until the 100 ms
// timeout. The single query at the silent server shows there is no retry, and a log line from each
// shows that the lookup waited for all three.
TEST_F(DnsLookupTest, EveryServerFailingGivesEmptyAfterAllQueriesEnded) {
  TestDnsServer refused({{}, 5});
  TestDnsServer empty(Behaviour{});
  TestDnsServer silent({{}, 0, 0ms, true});
  auto result = lookupDomainIpAt("gw.example",
                                 {refused.address(), empty.address(), silent.address()}, waits_);
  EXPECT_EQ(result, "");
  EXPECT_EQ(silent.queries(), 1);
  EXPECT_TRUE(log_.Contains("服务器，响应了查询错误的状态码:5"));
  EXPECT_TRUE(log_.Contains("服务器，未找到 DNS 记录。"));
  EXPECT_TRUE(log_.Contains("】服务器，解析【gw.example】域名错误：i/o timeout"));
  EXPECT_TRUE(log_.Contains("查询失败，退出查询。"));
  EXPECT_TRUE(log_.Contains("解析[gw.example]地址失败"));
}

TEST(LookupReplyTest, RecordsAreReadOneByOneAndBadMessagesRefused) {
  auto put16 = [](std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  };
  auto header = [&](uint16_t qd, uint16_t an, uint16_t ar) {
    std::string out;
    for (uint16_t v : {uint16_t{0x5151}, uint16_t{0x8183}, qd, an, uint16_t{0}, ar}) put16(out, v);
    return out;
  };
  auto record = [&](const std::string& name, uint16_t type, const std::string& rdata) {
    std::string out;
    PutName(out, name);
    for (uint16_t v : {type, uint16_t{1}, uint16_t{0}, uint16_t{60}}) put16(out, v);
    put16(out, static_cast<uint16_t>(rdata.size()));
    return out + rdata;
  };
  std::string question;
  PutName(question, "gw.example");
  put16(question, 1);
  put16(question, 1);
  std::string target;
  PutName(target, "edge.example");
  const std::string tsig = record("", 250, "");
  struct Case {
    const char* name;
    std::string bytes;
    bool parsed;
    std::vector<std::string> addresses;  // per answer record
  };
  const Case cases[] = {
      {"cname then address",
       header(1, 2, 0) + question + record("gw.example", 5, target) +
           record("edge.example", 1, std::string("\xc6\x33\x64\x04", 4)),
       true,
       {"", "198.51.100.4"}},
      {"header alone", header(0, 0, 0), true, {}},
      // Two TSIG records and an additional count beyond them: the library alone loses one.
      {"two TSIG records, ARCOUNT 3", header(0, 0, 3) + tsig + tsig, false, {}},
      {"answer count past the end", header(1, 1, 0) + question, false, {}},
      {"short header", std::string(11, '\0'), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = ParseLookupReply(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
    ASSERT_EQ(reply.parsed, c.parsed);
    if (!reply.parsed) continue;
    EXPECT_EQ(reply.id, 0x5151);
    EXPECT_EQ(reply.rcode, 3);
    EXPECT_EQ(reply.answer_a, c.addresses);
    EXPECT_EQ(reply.answers.size(), c.addresses.size());
  }
  const std::string& cname = cases[0].bytes;
  auto first = ParseLookupReply(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(cname.data()), cname.size()));
  EXPECT_EQ(first.answers.at(0), "gw.example.\t60\tIN\tCNAME\tedge.example.");
}

TEST_F(DnsLookupTest, StopEndsTheQueriesInFlight) {
  // Servers that never answer, each given a minute: only the stop can end the lookup early.
  TestDnsServer first({{}, 0, 0ms, true});
  TestDnsServer second({{}, 0, 0ms, true});
  std::stop_source stop;
  const LookupWaits waits{.clock = &clock_, .stop = stop.get_token(), .query_timeout = 60s};
  auto lookup = std::async(std::launch::async, [&] {
    return lookupDomainIpAt("gw.example", {first.address(), second.address()}, waits);
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return first.queries() + second.queries() == 2; }));
  stop.request_stop();
  ASSERT_EQ(lookup.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(lookup.get(), "");
  EXPECT_TRUE(log_.Contains("解析[gw.example]地址失败"));
  EXPECT_FALSE(log_.Contains("i/o timeout"));

  // Stopped before it begins: no wait at all.
  EXPECT_EQ(lookupDomainIpAt("gw.example", {first.address()}, waits), "");
}

}  // namespace
}  // namespace brim::utils
