// The outbound address and the ping latency: refresh rules, the echo sequence and its bound,
// with a resolver and a sleeper of the test's own (no machine DNS, no real waits).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/service/state/state.h"
#include "daemon/service/system/system.h"
#include "platform/fake/fake_host.h"
#include "tests/support/log_capture.h"

namespace brim::system {
namespace {

using namespace std::chrono_literals;
using Replies = std::vector<Result<std::chrono::microseconds>>;

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::OutboundIp.Set("");
    state::PingLatencyMs.Set(0);
  }
  void TearDown() override {
    state::OutboundIp.Set("");
    state::PingLatencyMs.Set(0);
  }

  // Records what Ping asks of the resolver and how long it would sleep.
  PingOptions Recording() {
    PingOptions options;
    options.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      resolved_.push_back(host);
      return resolve_answer_;
    };
    options.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    return options;
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  std::vector<std::string> resolved_;
  Result<std::vector<std::string>> resolve_answer_ = std::vector<std::string>{"127.0.0.1"};
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(OutboundTest, RefreshReplacesOnlyOnChangeAndKeepsOldValueOnError) {
  testsupport::LogCapture log(logger::Level::kInfo);
  // The fake starts out unreachable: nothing stored, nothing logged.
  RefreshOutBoundIp();
  EXPECT_EQ(state::OutboundIp.Get(), "");
  EXPECT_FALSE(GetOutboundIP().ok());

  fakes_.network.SetLocalAddress(std::string("192.168.1.23"));
  RefreshOutBoundIp();
  RefreshOutBoundIp();
  EXPECT_EQ(state::OutboundIp.Get(), "192.168.1.23");
  EXPECT_EQ(log.Count("[INFO] Out boud ip refresh: 192.168.1.23\n"), 1u);

  fakes_.network.SetLocalAddress(MakeError("connect: Network is unreachable"));
  RefreshOutBoundIp();
  EXPECT_EQ(state::OutboundIp.Get(), "192.168.1.23");

  fakes_.network.SetLocalAddress(std::string("10.0.0.5"));
  RefreshOutBoundIp();
  EXPECT_EQ(state::OutboundIp.Get(), "10.0.0.5");
  EXPECT_EQ(log.Count("Out boud ip refresh: "), 2u);
}

TEST_F(OutboundTest, ThreeRepliesGiveTheirAverage) {
  fakes_.network.SetEchoReplies(Replies{10000us, 20000us, 33000us, 1us});
  auto result = Ping("www.example.test", Recording());
  EXPECT_TRUE(result.reachable);
  EXPECT_EQ(result.average, 21000us);
  EXPECT_EQ(resolved_, std::vector<std::string>{"www.example.test"});
  EXPECT_EQ(fakes_.network.EchoTargets(), std::vector<std::string>(3, "127.0.0.1"));
  // One request a second: a wait between requests, none after the last.
  ASSERT_EQ(sleeps_.size(), 2u);
  for (auto d : sleeps_) {
    EXPECT_LE(d, kPingInterval);
    EXPECT_GT(d, kPingInterval - 500ms);
  }
}

TEST_F(OutboundTest, LostRepliesAreBounded) {
  const Error lost = MakeError("echo: request timed out");
  struct Case {
    const char* name;
    Replies replies;
    bool reachable;
    std::chrono::microseconds average;
  };
  const Case cases[] = {
      {"no reply at all", {lost}, false, 0us},
      {"one reply among losses", {lost, lost, 4000us, lost}, true, 4000us},
      {"third reply comes last", {lost, lost, lost, 1000us, 2000us, 6000us}, true, 3000us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeHost fakes;
    platform::ScopedHost scoped(fakes.host());
    fakes.network.SetEchoReplies(c.replies);
    sleeps_.clear();
    auto result = Ping("127.0.0.1", Recording());
    EXPECT_EQ(result.reachable, c.reachable);
    EXPECT_EQ(result.average, c.average);
    EXPECT_EQ(fakes.network.EchoTargets().size(), static_cast<size_t>(kPingMaxRequests));
    EXPECT_EQ(sleeps_.size(), static_cast<size_t>(kPingMaxRequests - 1));
  }
  // An address needs no lookup.
  EXPECT_TRUE(resolved_.empty());
}

TEST_F(OutboundTest, UnresolvableOrUnusableTargets) {
  resolve_answer_ = MakeError("lookup nowhere.test: no such host");
  EXPECT_FALSE(Ping("nowhere.test", Recording()).reachable);
  resolve_answer_ = std::vector<std::string>{"2001:db8::1", "not an address"};
  EXPECT_FALSE(Ping("v6only.test", Recording()).reachable);
  resolve_answer_ = std::vector<std::string>{"2001:db8::1", "127.0.0.2"};
  fakes_.network.SetEchoReplies(Replies{1000us});
  EXPECT_TRUE(Ping("mixed.test", Recording()).reachable);
  EXPECT_EQ(fakes_.network.EchoTargets().back(), "127.0.0.2");
  EXPECT_FALSE(Ping("", Recording()).reachable);
}

TEST_F(OutboundTest, ErrorsWhilePingingGoToStandardOutputOnce) {
  fakes_.network.SetEchoReplies(Replies{MakeError("icmp socket: Operation not permitted")});
  testing::internal::CaptureStdout();
  auto result = Ping("127.0.0.1", Recording());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result.reachable);
  EXPECT_EQ(out, "ping 127.0.0.1: icmp socket: Operation not permitted\n");
}

TEST_F(OutboundTest, RefreshPingStoresTruncatedMillisecondsOrMinusOne) {
  fakes_.network.SetEchoReplies(Replies{12900us, 13000us, 14000us});
  RefreshPing(Recording());
  EXPECT_EQ(state::PingLatencyMs.Get(), 13);  // 13.3 ms
  EXPECT_EQ(resolved_, std::vector<std::string>{PingTarget()});
  EXPECT_FALSE(PingTarget().empty());

  fakes_.network.SetEchoReplies(Replies{MakeError("echo: request timed out")});
  RefreshPing(Recording());
  EXPECT_EQ(state::PingLatencyMs.Get(), -1);
}

TEST(PingRealSocketTest, LoopbackAnswers) {
  // The real backend against 127.0.0.1: needs an ICMP socket this user may open.
  auto result = Ping("127.0.0.1", PingOptions{nullptr, [](std::chrono::milliseconds) {}});
  if (!result.reachable) GTEST_SKIP() << "no ICMP socket for this user";
  EXPECT_LT(result.average, 1s);
}

}  // namespace
}  // namespace brim::system
