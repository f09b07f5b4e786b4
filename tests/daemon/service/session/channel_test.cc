#include "daemon/service/session/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <vector>

#include "daemon/service/session/knock.h"
#include "daemon/service/session/messages.h"
#include "daemon/service/state/state.h"
#include "tests/daemon/service/session/session_test_env.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tools/gatewaysim/gateway_sim.h"

namespace brim::session {
namespace {

using constant::ConnectionState;
using constant::UserLoginState;
using gatewaysim::GatewaySim;
using namespace std::chrono_literals;
using S = ConnectionState;

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessiontest::SeedWindows(fakes_);
    StartSim(sessiontest::GatewayPki::Get().server);  // trusts the test CA before the engine
    state::ServerAddress.Set("127.0.0.1");
    state::ServerPort.Set(sim_->udp_port());
    ASSERT_TRUE(SecurityAuth().ok());
    state::BrowserPolicy.Update("");
    state::LoginState.Update(UserLoginState::Logout);
    state::UserToken.Update("access-token");
    ASSERT_TRUE(channel_.Start(Environment(1s)).ok());
  }
  void TearDown() override {
    channel_.StopTcpConnection();
    channel_.Shutdown();  // joins the close handling still running
    sim_->Stop();
  }

  // The test's counters, and the frames to messages_.
  ChannelEnvironment Environment(std::chrono::milliseconds io_deadline) {
    return {.give_up = {[this] { ++rules_removed_; }, [this] { ++dns_reverted_; }},
            .io_deadline = io_deadline,
            .on_frame = messages_.OnFrame()};
  }

  // A new simulator has its own UDP port, so a test that replaces the first one must set
  // state::ServerPort again and repeat the knock.
  void StartSim(const testsupport::Pem& server) {
    sim_ = std::make_unique<GatewaySim>(
        gatewaysim::Options{"127.0.0.1", 0, 0, server.cert, server.key});
    ASSERT_TRUE(sim_->Start().ok());
    ::protocol::AuthorizationResponse reply;
    reply.set_portal("https://portal.test/login");
    reply.set_vpnservertunnelproto("udp");
    sim_->SetKnockReply(reply);
  }

  // A lost connection's reconnection waits 3 s on clock_ before it knocks.
  void PassReconnectPause() {
    // The wait must come before the advance. If the clock moved before the reconnection had gone
    // to sleep, its 3 s would start from the later time and it would never wake.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(3s);
  }

  // The next `n` states, or fewer when they do not come within the time.
  static std::vector<S> Next(observer::Stream<S>& stream, size_t n,
                             std::chrono::milliseconds timeout = 5s) {
    // The timeout applies to each value, not to the whole call. A shortfall gives a shorter
    // vector, which then fails the caller's comparison instead of hanging.
    std::vector<S> out;
    while (out.size() < n) {
      auto value = stream.WaitNextFor(timeout);
      if (!value) break;
      out.push_back(*value);
    }
    return out;
  }

  // Waits until the channel's count `field` has reached `at_least`.
  bool AwaitCount(uint64_t ChannelCounts::*field, uint64_t at_least,
                  std::chrono::milliseconds limit = 10s) {
    return testsupport::Eventually([&] { return channel_.Counts().*field >= at_least; }, limit);
  }

  void Connect() {
    auto status = channel_.ConnectMgmServer();
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_TRUE(sim_->WaitForConnections(1, 5s));
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  sessiontest::LogCapture log_;
  testsupport::ManualClock clock_;
  std::unique_ptr<GatewaySim> sim_;
  std::atomic<int> rules_removed_{0};
  std::atomic<int> dns_reverted_{0};
  std::atomic<int> tunnel_stops_{0};
  std::function<void()> on_stop_tunnel_;
  // Last, so they go first. The reconnection waits on clock_; no first check is started (no
  // spawner).
  Channel channel_{clock_};
  Messages messages_{channel_, {.stop_tunnel = [this] {
                       ++tunnel_stops_;
                       if (on_stop_tunnel_) on_stop_tunnel_();
                     }}};
};

TEST_F(ChannelTest, ConnectLoginAndSenders) {
  auto states = state::MgmChannelState.Observe();
  Connect();
  EXPECT_EQ(Next(states, 3), (std::vector<S>{S::Disconnected, S::Connecting, S::Connected}));
  EXPECT_TRUE(log_.Contains("serverHost ip为:127.0.0.1"));
  ASSERT_TRUE(AwaitCount(&ChannelCounts::opened, 1));
  EXPECT_TRUE(log_.Contains("Tcp connection opened: 127.0.0.1:"));

  ::protocol::AuthTokenResp reply;
  reply.mutable_config()->set_clientaddress("10.8.0.5");
  sim_->SetTokenReply(reply);
  auto logins = state::LoginState.Observe();
  auto counts = state::BaselineItemCount.Observe();
  ASSERT_TRUE(messages_.SetUserToken().ok());
  ASSERT_TRUE(sim_->WaitForFrames(1, 5s));
  auto frame = sim_->Frames()[0];
  ASSERT_TRUE(frame.command.has_value());
  EXPECT_EQ(frame.command->command(), ::protocol::AUTH_TOKEN);
  EXPECT_EQ(frame.command->token(), "access-token");
  EXPECT_EQ(frame.command->reqno(), 0);
  auto token = management::UnpackPayload<::protocol::AuthToken>(*frame.command);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->token(), "access-token");
  EXPECT_EQ(token->platform(), "windows_10_64");
  EXPECT_EQ(token->clientversion(), "1.0.11 - QorPylon");
  EXPECT_TRUE(token->cid().empty());

  EXPECT_EQ(logins.WaitNextFor(5s), UserLoginState::Login);
  // The reply's handling ends with the item count; only then are the items the test's own.
  EXPECT_EQ(counts.WaitNextFor(5s), 0);
  EXPECT_TRUE(log_.Contains("[token resp]: Vpn Client Address -> 10.8.0.5"));

  state::BaselineItems.Set(
      {model::Item{"d", "n", "g", "s", "r", true, {"p"}, {"windows_*_*"}, 1, "l"},
       model::Item{"d2", "n2", "g", "s", "r2", false, {}, {}, 0, ""}});
  ASSERT_TRUE(messages_.ReportBaselineCheckResult().ok());
  ASSERT_TRUE(messages_.ReportBrowserLog(1, "visited").ok());
  ASSERT_TRUE(messages_.NotifyMgmReconnected().ok());
  ASSERT_TRUE(messages_.NotifyUserLogout().ok());
  ASSERT_TRUE(sim_->WaitForFrames(5, 5s));
  auto frames = sim_->Frames();
  ASSERT_EQ(frames[1].command->command(), ::protocol::BASE_LINE_CHECK_RESULT);
  auto result = management::UnpackPayload<::protocol::BaselineCheckResult>(*frames[1].command);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->pass());
  ASSERT_EQ(result->items_size(), 2);
  EXPECT_EQ(result->items(0).os(0), "windows_*_*");
  EXPECT_TRUE(result->items(0).result());
  auto report = management::UnpackPayload<::protocol::LogReportMsg>(*frames[2].command);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->type(), ::protocol::LogReportMsg::BROWSER_ACCESS_LOG);
  EXPECT_EQ(report->datamessage(), "visited");
  EXPECT_EQ(frames[3].command->command(), ::protocol::RECONNECT_NOTIFY);
  auto kick = management::UnpackPayload<::protocol::KickoffUser>(*frames[4].command);
  ASSERT_TRUE(kick.ok());
  EXPECT_EQ(kick->type(), ::protocol::KickoffUser::KickOff);
  EXPECT_TRUE(
      log_.Contains("[report baseline]: report baseline result to mgm server, result is: false"));
  EXPECT_TRUE(log_.Contains("[write tcp data]: message send successfully."));
  state::BaselineItems.Set({});
}

TEST_F(ChannelTest, ConcurrentSendersNeverInterleaveFrames) {
  Connect();
  std::vector<std::thread> senders;
  senders.reserve(4);
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([this] {
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(messages_.ReportBrowserLog(0, std::string(3000, 'v')).ok());
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(sim_->WaitForFrames(100, 10s));
  for (const auto& frame : sim_->Frames()) {
    ASSERT_TRUE(frame.command.has_value());
    EXPECT_EQ(frame.command->command(), ::protocol::LOG_REPORT);
  }
}

TEST_F(ChannelTest, PushedFramesSplitCoalescedEmptyAndGarbage) {
  Connect();
  ::protocol::BrowserPolicyUpdate update;
  update.set_datamessage("split-at-every-byte");
  auto policies = state::BrowserPolicy.Observe();
  ASSERT_TRUE(sim_->PushSplit(GatewaySim::Framed(
                                  GatewaySim::Unit(::protocol::BROWSER_POLICY_UPDATE, update)),
                              1, 1ms)
                  .ok());
  EXPECT_EQ(policies.WaitNextFor(5s), "split-at-every-byte");
  EXPECT_TRUE(log_.Contains("[browser policy update]: browser policy update"));

  // Zero-length frame, garbage body, wrong Any type, then two good frames in one write.
  ::protocol::BrowserPolicyUpdate first, second;
  first.set_datamessage("first");
  second.set_datamessage("second");
  ::protocol::ProtocolMsg wrong_any;
  ::protocol::KickoffUser kick;
  wrong_any.mutable_data()->PackFrom(kick);
  std::string burst =
      GatewaySim::Framed("") + GatewaySim::Framed("\xff\xfe garbage") +
      GatewaySim::Framed(wrong_any.SerializeAsString()) +
      GatewaySim::Framed(GatewaySim::Unit(::protocol::BROWSER_POLICY_UPDATE, first)) +
      GatewaySim::Framed(GatewaySim::Unit(::protocol::BROWSER_POLICY_UPDATE, second));
  ASSERT_TRUE(sim_->PushRaw(burst).ok());
  EXPECT_EQ(policies.WaitNextFor(5s), "first");
  EXPECT_EQ(policies.WaitNextFor(5s), "second");
  EXPECT_TRUE(
      log_.Contains("[mgm channel msg]: recevie mgm channel msg, but cannot parse the msg: "));
  EXPECT_TRUE(log_.Contains("cannot decode the command: Decode any data error!"));
  EXPECT_EQ(state::MgmChannelState.Value(), S::Connected);
  EXPECT_EQ(sim_->Connections(), 1u);
}

TEST_F(ChannelTest, LostConnectionReconnects) {
  Connect();
  auto states = state::MgmChannelState.Observe();
  sim_->DropConnections();
  // Nothing happens until the 3 s pause has passed.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(2999ms);
  EXPECT_FALSE(states.HasNext());
  EXPECT_EQ(sim_->Knocks().size(), 1u);
  clock_.Advance(1ms);
  EXPECT_EQ(Next(states, 2), (std::vector<S>{S::Reconnecting, S::Reconnected}));
  EXPECT_TRUE(sim_->WaitForConnections(1, 5s));
  EXPECT_EQ(sim_->Knocks().size(), 2u);  // the set-up knock and the reconnection's
  EXPECT_TRUE(log_.Contains("[on conn close]: Tls Tcp connection break down unexpectedly ~"));
  EXPECT_TRUE(log_.Contains("windows切网，等待3秒后重新敲门"));
  EXPECT_TRUE(log_.Contains("Try to reconnect with tcp server, time:0"));
  EXPECT_TRUE(log_.Contains("Tcp reconnect success!"));

  // The new connection carries traffic.
  ASSERT_TRUE(messages_.NotifyMgmReconnected().ok());
  ASSERT_TRUE(sim_->WaitForFrames(1, 5s));

  // A second loss from Reconnected reconnects again.
  sim_->DropConnections();
  PassReconnectPause();
  EXPECT_EQ(Next(states, 2), (std::vector<S>{S::Reconnecting, S::Reconnected}));
}

TEST_F(ChannelTest, KnockFailureAfterALossGivesUpWithoutReconnecting) {
  Connect();
  auto states = state::MgmChannelState.Observe();
  sim_->SetKnockRawReply("not a reply");
  sim_->DropConnections();
  PassReconnectPause();
  EXPECT_EQ(Next(states, 1), (std::vector<S>{S::Failed}));
  EXPECT_EQ(rules_removed_, 1);
  EXPECT_EQ(dns_reverted_, 0);
  EXPECT_TRUE(testsupport::Eventually([this] { return !channel_.HasCurrentConnection(); }));
  EXPECT_FALSE(states.HasNext());
  EXPECT_EQ(clock_.Sleepers(), 0u);  // no attempt was made
  EXPECT_TRUE(log_.Contains("windows切网后敲门失败：Read udp response failed!"));
  EXPECT_TRUE(log_.Contains("OSName:windows,OSVersion:10"));
  EXPECT_TRUE(log_.Contains("管理通道连接失败 删除windows上nrpt规则"));
}

TEST_F(ChannelTest, ThreeFailedAttemptsGiveUp) {
  Connect();
  auto states = state::MgmChannelState.Observe();
  // Knocks are still answered, so only the TCP attempts fail. It is set before the drop so that no
  // attempt can succeed.
  sim_->SetAcceptConnections(false);
  sim_->DropConnections();
  PassReconnectPause();
  EXPECT_EQ(Next(states, 1), (std::vector<S>{S::Reconnecting}));
  // Attempts 0 and 1 fail, each followed by its 2 s wait; attempt 2 fails and waits too.
  ASSERT_TRUE(clock_.Step(2s, 2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1999ms);
  EXPECT_FALSE(states.HasNext());
  EXPECT_EQ(rules_removed_, 0);
  // Failed comes only after the wait that follows the last attempt. On the clock that is the 3 s
  // pause plus three waits of 2 s, 9 s after the loss.
  clock_.Advance(1ms);
  EXPECT_EQ(Next(states, 1), (std::vector<S>{S::Failed}));
  EXPECT_EQ(log_.Count("Reconnect failed! next reconnect trying will begin in 2s."), 3u);
  EXPECT_TRUE(log_.Contains("Try to reconnect with tcp server, time:2"));
  EXPECT_EQ(rules_removed_, 1);
}

TEST_F(ChannelTest, WindowsSevenGiveUpRestoresAdapterDnsOnlyWhenModified) {
  sessiontest::SeedWindows(fakes_, "Windows 7 Professional");
  platform::ScopedHost windows7(fakes_.host());  // the platform text is read again
  // Both rounds share one set of counters, so the totals are checked after the loop: the single
  // DNS restoration belongs to the round with modified set.
  for (bool modified : {true, false}) {
    SCOPED_TRACE(modified);
    state::InterfaceDnsModified.Update(modified);
    Connect();
    auto states = state::MgmChannelState.Observe();
    sim_->SetKnockRawReply("not a reply");
    sim_->DropConnections();
    PassReconnectPause();
    EXPECT_EQ(Next(states, 1), (std::vector<S>{S::Failed}));
    // Removes the raw reply, so the next round does not begin with a gateway that answers knocks
    // with garbage.
    sim_->SetKnockRawReply(std::nullopt);
  }
  EXPECT_EQ(rules_removed_, 0);
  EXPECT_EQ(dns_reverted_, 1);
  EXPECT_TRUE(log_.Contains("管理通道连接失败 删除windows 7上dns规则"));
  EXPECT_TRUE(log_.Contains("判断条件不对"));
  state::InterfaceDnsModified.Update(false);
}

TEST_F(ChannelTest, StopIsOrderlyAndNeverReconnects) {
  Connect();
  auto states = state::MgmChannelState.Observe();
  channel_.StopTcpConnection();
  EXPECT_EQ(Next(states, 1), (std::vector<S>{S::Disconnected}));
  // The close handling has run to its end: no reconnection was started.
  ASSERT_TRUE(AwaitCount(&ChannelCounts::close_handled, 1));
  EXPECT_EQ(channel_.Counts().closed, 1u);
  EXPECT_TRUE(log_.Contains("Tcp connection closed: 127.0.0.1:"));
  EXPECT_TRUE(log_.Contains("[on conn close]: Tls Tcp connection disconnected ~"));
  EXPECT_FALSE(states.HasNext());
  EXPECT_EQ(clock_.Sleepers(), 0u);
  EXPECT_EQ(sim_->Knocks().size(), 1u);
  EXPECT_FALSE(channel_.HasCurrentConnection());
  EXPECT_FALSE(log_.Contains("[on conn close]: Tls conn mismatch, do nothing ~"));

  channel_.StopTcpConnection();
  EXPECT_TRUE(log_.Contains("[stop tcp connection]: current tls conn is null, do nothing"));

  auto write = channel_.writeTcpMessage("x");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(
      write.message(),
      "[write tcp data]: Cannot write message to tcp server ~ , current tls connection is null");
  EXPECT_EQ(Next(states, 1), (std::vector<S>{S::Disconnected}));  // only the second stop
  EXPECT_FALSE(states.HasNext());
}

TEST_F(ChannelTest, ConnectToAnAddressThatDoesNotAnswer) {
  sim_->SetAcceptConnections(false);
  auto states = state::MgmChannelState.Observe();
  auto status = channel_.ConnectMgmServer();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "[MgmChannel]: connect tcp server failed.");
  EXPECT_EQ(Next(states, 3), (std::vector<S>{S::Disconnected, S::Connecting, S::Failed}));
  EXPECT_TRUE(log_.Contains("Tls conn dial failed:"));
}

TEST_F(ChannelTest, CertificateForAnotherNameIsRefused) {
  sim_->Stop();
  testsupport::CertSpec cert_spec;
  cert_spec.common_name = "other.test";
  cert_spec.dns_names = {"other.test"};
  StartSim(testsupport::IssueCert(sessiontest::GatewayPki::Get().ca, cert_spec));
  state::ServerPort.Set(sim_->udp_port());
  ASSERT_TRUE(SecurityAuth().ok());
  auto status = channel_.ConnectMgmServer();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(state::MgmChannelState.Value(), S::Failed);
  EXPECT_EQ(sim_->Accepted(), 0u);
}

TEST_F(ChannelTest, OversizedFrameClosesTheConnectionWhichIsThenReconnected) {
  Connect();
  auto states = state::MgmChannelState.Observe();
  // The prefix is a big-endian length: 00 80 00 00 is 0x00800000, or 8388608, the figure in the
  // log line. The explicit size of 4 is needed because the first byte is zero and would otherwise
  // end the string.
  ASSERT_TRUE(sim_->PushRaw(std::string("\x00\x80\x00\x00", 4) + "tail").ok());
  // With an unusable length the start of the next frame is unknown, so the connection is closed.
  // That close counts as a loss and therefore goes through the usual pause.
  PassReconnectPause();
  EXPECT_EQ(Next(states, 2), (std::vector<S>{S::Reconnecting, S::Reconnected}));
  EXPECT_TRUE(log_.Contains("[pack server data]: msg length 8388608 exceeds the receive buffer"));
}

TEST_F(ChannelTest, BytesForAConnectionNoLongerCurrentAreDropped) {
  Connect();
  // While the gateway's first frame is handled, the channel is stopped and the gateway sends
  // another frame on the same connection (written before the handling ends, so it is there to
  // be read): it must not be handled.
  ::protocol::BrowserPolicyUpdate late;
  late.set_datamessage("late");
  on_stop_tunnel_ = [this, &late] {
    channel_.StopTcpConnection();
    EXPECT_TRUE(sim_->Push(::protocol::BROWSER_POLICY_UPDATE, late).ok());
  };
  ::protocol::KickoffUser kick;
  kick.set_type(::protocol::KickoffUser::KICKOFF_TUNNEL);
  ASSERT_TRUE(sim_->Push(::protocol::INTERRUPT_USER, kick).ok());
  // Every byte of the connection has been read or dropped once its reading has ended.
  ASSERT_TRUE(AwaitCount(&ChannelCounts::closed, 1));
  EXPECT_TRUE(log_.Contains("Tcp connection closed: "));
  EXPECT_EQ(tunnel_stops_, 1);
  EXPECT_EQ(state::BrowserPolicy.Value(), "");
  EXPECT_EQ(state::MgmChannelState.Value(), S::Disconnected);
  on_stop_tunnel_ = nullptr;
}

// Two connection attempts at once, or one replacing another, leave exactly one channel open.
TEST_F(ChannelTest, ReplacedConnectionsAreClosed) {
  Connect();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto first = std::async(std::launch::async, [this] { return channel_.ConnectMgmServer(); });
    auto second = std::async(std::launch::async, [this] { return channel_.ConnectMgmServer(); });
    EXPECT_TRUE(first.get().ok());
    EXPECT_TRUE(second.get().ok());
    EXPECT_TRUE(testsupport::Eventually([this] { return sim_->Connections() == 1; }))
        << sim_->Connections();
  }
  EXPECT_EQ(state::MgmChannelState.Value(), S::Connected);
}

// A reconnection still waiting when the user connects afresh ends without acting.
TEST_F(ChannelTest, StaleReconnectionNeverReplacesAFreshConnection) {
  Connect();
  sim_->DropConnections();
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the reconnection is in its pause
  auto states = state::MgmChannelState.Observe();
  ASSERT_TRUE(channel_.ConnectMgmServer().ok());
  EXPECT_EQ(Next(states, 3), (std::vector<S>{S::Disconnected, S::Connecting, S::Connected}));
  clock_.Advance(3s);
  // The dropped connection's close handling, with its reconnection, has ended.
  ASSERT_TRUE(AwaitCount(&ChannelCounts::close_handled, 1));
  EXPECT_TRUE(log_.Contains("[on conn close]: a newer connection took over, reconnect ends"));
  EXPECT_FALSE(states.HasNext());
  EXPECT_EQ(sim_->Knocks().size(), 1u);  // only the set-up knock
  // The simulator counts a connection once its own side of the handshake ends.
  EXPECT_TRUE(testsupport::Eventually([this] { return sim_->Connections() == 1; }))
      << sim_->Connections();
  EXPECT_EQ(rules_removed_, 0);
}

// A peer that accepts TCP and never answers the handshake cannot hold the caller.
TEST_F(ChannelTest, SilentGatewayFailsTheConnectAtTheDeadline) {
  sim_->SetHandshake(false);
  auto states = state::MgmChannelState.Observe();
  auto attempt = std::async(std::launch::async, [this] { return channel_.ConnectMgmServer(); });
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  auto status = attempt.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "[MgmChannel]: connect tcp server failed.");
  EXPECT_EQ(Next(states, 3), (std::vector<S>{S::Disconnected, S::Connecting, S::Failed}));
  EXPECT_TRUE(log_.Contains("Tls conn dial failed:Connection timed out"));
  EXPECT_FALSE(channel_.HasCurrentConnection());
}

// A stop request ends a dial at once, long before its deadline.
TEST_F(ChannelTest, StopEndsADialToASilentGateway) {
  sim_->SetHandshake(false);
  channel_.Shutdown();
  ASSERT_TRUE(channel_.Start(Environment(60s)).ok());
  auto states = state::MgmChannelState.Observe();
  std::stop_source stop;
  auto attempt = std::async(std::launch::async,
                            [this, &stop] { return channel_.ConnectMgmServer(stop.get_token()); });
  ASSERT_EQ(Next(states, 2), (std::vector<S>{S::Disconnected, S::Connecting}));
  stop.request_stop();
  ASSERT_EQ(attempt.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(attempt.get().message(), "[MgmChannel]: connect tcp server failed.");
  EXPECT_EQ(Next(states, 1), (std::vector<S>{S::Failed}));
  EXPECT_TRUE(log_.Contains("Tls conn dial failed:the stop was requested"));
  EXPECT_FALSE(channel_.HasCurrentConnection());
}

// Writes to a gateway that stopped reading fail at their deadline, and the connection is then
// closed on the normal path (here: a loss, so a reconnection follows).
TEST_F(ChannelTest, WriteToAGatewayThatDoesNotReadFailsAtTheDeadline) {
  sim_->SetReading(false);
  Connect();
  auto states = state::MgmChannelState.Observe();
  auto writes = std::async(std::launch::async, [this] {
    const std::string frame(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) {
      if (auto status = channel_.writeTcpMessage(frame); !status.ok()) return status;
    }
    return Status();
  });
  ASSERT_EQ(writes.wait_for(20s), std::future_status::ready);
  auto status = writes.get();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("via tcp , Connection timed out"), std::string::npos)
      << status.message();
  PassReconnectPause();
  EXPECT_EQ(Next(states, 2), (std::vector<S>{S::Reconnecting, S::Reconnected}));
}

// The logout's notice is queued, never awaited: it reaches a reading gateway before the ordered
// close, and a gateway that does not read holds nobody.
TEST_F(ChannelTest, LogoutNoticeIsQueuedAndSentBeforeTheOrderedClose) {
  Connect();
  ASSERT_TRUE(messages_.NotifyUserLogout().ok());
  channel_.StopTcpConnection();
  ASSERT_TRUE(sim_->WaitForFrames(1, 5s));
  EXPECT_EQ(sim_->Frames()[0].command->command(), ::protocol::INTERRUPT_USER);
  ASSERT_TRUE(AwaitCount(&ChannelCounts::close_handled, 1));
  const std::string ordered_close = "[on conn close]: Tls Tcp connection disconnected ~";
  EXPECT_EQ(log_.Count(ordered_close), 1u);

  sim_->SetReading(false);
  // The logout must come before the stuck write's deadline, however slow the machine (queueing
  // 32 MiB takes a while under a sanitizer): a deadline of its own for this half.
  channel_.Shutdown();
  ASSERT_TRUE(channel_.Start(Environment(4s)).ok());
  Connect();
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(channel_.postTcpMessage(std::string(1 << 20, 'x')).ok());
  auto logout = std::async(std::launch::async, [this] {
    auto notice = messages_.NotifyUserLogout();
    channel_.StopTcpConnection();
    return notice;
  });
  ASSERT_EQ(logout.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(logout.get().ok());
  EXPECT_FALSE(channel_.HasCurrentConnection());
  // The stuck write ends at its deadline, and the ordered close follows.
  ASSERT_TRUE(AwaitCount(&ChannelCounts::close_handled, 2, 20s));
  EXPECT_TRUE(log_.Contains("via tcp , Connection timed out"));
  EXPECT_EQ(log_.Count(ordered_close), 2u);
}

// The logout's notice does not wait for a sender whose frame is stuck behind a gateway that
// stopped reading: the connection's queue keeps frames whole without it.
TEST_F(ChannelTest, LogoutNoticeDoesNotWaitForAStuckSender) {
  sim_->SetReading(false);
  channel_.Shutdown();
  ASSERT_TRUE(channel_.Start(Environment(4s)).ok());
  Connect();
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(channel_.postTcpMessage(std::string(1 << 20, 'x')).ok());
  // Waits for its frame, queued behind the ones above, until the deadline.
  auto stuck = std::async(std::launch::async, [this] { return messages_.SetUserToken(); });
  // Its frame is handed to the connection: the sender holds the send lock until the outcome.
  ASSERT_TRUE(AwaitCount(&ChannelCounts::frames_queued, 33));
  EXPECT_TRUE(log_.Contains("[set user token]: send user token to mgm channel"));
  auto logout = std::async(std::launch::async, [this] { return messages_.NotifyUserLogout(); });
  ASSERT_EQ(logout.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(logout.get().ok());
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "the sender was not stuck";
  ASSERT_EQ(stuck.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(stuck.get().ok());
}

// The channel is its owner's: without Start nothing connects, and a second start is
// refused while the first engine runs.
TEST_F(ChannelTest, ConnectWithoutAStartedChannelFailsAndStartsOnlyOnce) {
  EXPECT_FALSE(channel_.Start({}).ok());
  channel_.Shutdown();
  auto states = state::MgmChannelState.Observe();
  auto status = channel_.ConnectMgmServer();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "[MgmChannel]: connect tcp server failed.");
  EXPECT_EQ(Next(states, 2), (std::vector<S>{S::Disconnected, S::Failed}));
  EXPECT_TRUE(log_.Contains("[MgmChannel]: the management channel is not started"));
  EXPECT_EQ(sim_->Accepted(), 0u);

  ASSERT_TRUE(channel_.Start(Environment(1s)).ok());
  Connect();
  EXPECT_EQ(state::MgmChannelState.Value(), S::Connected);
}

// A shutdown ends a reconnection that waits on the clock: no knock, no state change.
TEST_F(ChannelTest, ShutdownEndsAReconnectionInItsPause) {
  Connect();
  auto states = state::MgmChannelState.Observe();
  sim_->DropConnections();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  channel_.Shutdown();
  EXPECT_EQ(clock_.Sleepers(), 0u);
  EXPECT_FALSE(states.HasNext());
  EXPECT_EQ(sim_->Knocks().size(), 1u);
  EXPECT_FALSE(channel_.HasCurrentConnection());
}

// Every channel has its own engine and connection: a second one starts beside the fixture's,
// and one destroyed while connected, without a shutdown, closes only its own connection.
TEST_F(ChannelTest, EachChannelOwnsItsEngineAndConnection) {
  Connect();
  {
    Channel other(clock_);
    ASSERT_TRUE(other.Start(Environment(1s)).ok());
    ASSERT_TRUE(other.ConnectMgmServer().ok());
    ASSERT_TRUE(sim_->WaitForConnections(2, 5s));
    EXPECT_TRUE(other.HasCurrentConnection());
    EXPECT_TRUE(channel_.HasCurrentConnection());
  }
  EXPECT_TRUE(testsupport::Eventually([this] { return sim_->Connections() == 1; }));
  EXPECT_TRUE(channel_.HasCurrentConnection());
  ASSERT_TRUE(messages_.NotifyMgmReconnected().ok());
  ASSERT_TRUE(sim_->WaitForFrames(1, 5s));
  EXPECT_EQ(sim_->Frames()[0].command->command(), ::protocol::RECONNECT_NOTIFY);
}

// Two shutdowns at once (the owner's stop and its destructor) end the engine once; the channel
// then refuses to write and can be started again.
TEST_F(ChannelTest, ShutdownTwiceAtOnceEndsTheEngineOnce) {
  Connect();
  auto first = std::async(std::launch::async, [this] { channel_.Shutdown(); });
  auto second = std::async(std::launch::async, [this] { channel_.Shutdown(); });
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(channel_.HasCurrentConnection());
  EXPECT_FALSE(channel_.writeTcpMessage("x").ok());
  EXPECT_TRUE(testsupport::Eventually([this] { return sim_->Connections() == 0; }));
  ASSERT_TRUE(channel_.Start(Environment(1s)).ok());
  Connect();
}

}  // namespace
}  // namespace brim::session
