#include "daemon/service/session/knock.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/service/state/state.h"
#include "tests/daemon/service/session/session_test_env.h"
#include "tests/support/manual_clock.h"
#include "tools/gatewaysim/gateway_sim.h"

namespace brim::session {
namespace {

using gatewaysim::GatewaySim;
using namespace std::chrono_literals;

class KnockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessiontest::SeedWindows(fakes_);
    const auto& pki = sessiontest::GatewayPki::Get();
    sim_ = std::make_unique<GatewaySim>(
        gatewaysim::Options{"127.0.0.1", 0, 0, pki.server.cert, pki.server.key});
    ASSERT_TRUE(sim_->Start().ok());
    ::protocol::AuthorizationResponse reply;
    reply.set_portal("https://portal.test/login");
    reply.set_tcpport("8443");
    reply.set_vpnservertunnelproto("tcp-client");
    reply.set_globalbrowserpolicy("{\"p\":1}");
    sim_->SetKnockReply(reply);
    state::ServerAddress.Set("127.0.0.1");
    // The port is asked of the running simulator, so this line has to stay after Start.
    state::ServerPort.Set(sim_->udp_port());
    // These values are global and outlive the fixture. Clearing them means a test sees what its
    // own knock stored, not what an earlier one left.
    state::MgmChannelPort.Set(0);
    state::PortalAddress.Set("");
    state::BrowserPolicy.Update("");
    state::OvpnConfig.Set({});
  }
  void TearDown() override { sim_->Stop(); }

  platform::fake::FakeHost fakes_;
  // Declared after fakes_, whose host it takes, so it is destroyed before that host.
  platform::ScopedHost scoped_{fakes_.host()};
  sessiontest::LogCapture log_;
  std::unique_ptr<GatewaySim> sim_;
};

TEST_F(KnockTest, DatagramIsExactlyTheRequestAndTheReplyIsApplied) {
  auto status = SecurityAuth();
  ASSERT_TRUE(status.ok()) << status.message();

  auto knocks = sim_->Knocks();
  // One datagram in all: an answered knock is not sent a second time.
  ASSERT_EQ(knocks.size(), 1u);
  ::protocol::ProtocolMsg msg;
  ASSERT_TRUE(msg.ParseFromString(knocks[0]));
  EXPECT_EQ(msg.msgid(), 1u);
  EXPECT_EQ(msg.action(), ::protocol::Notify);
  EXPECT_EQ(msg.status(), ::protocol::OK);
  EXPECT_TRUE(msg.errmsg().empty());
  auto command = management::UnpackCommand(msg);
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command->command(), ::protocol::CLIENT_SPA_REQ);
  EXPECT_EQ(command->token(), "ridge907183");
  EXPECT_EQ(command->reqno(), 1);
  EXPECT_EQ(command->clienttype(), ::protocol::agent_win);
  EXPECT_TRUE(command->useragent().empty());
  auto auth = management::UnpackPayload<::protocol::Authorization>(*command);
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->platform(), "windows_10_64");
  EXPECT_EQ(auth->machineid(), machineid::GetMachineId());
  EXPECT_FALSE(auth->machineid().empty());
  EXPECT_EQ(auth->clientversion(), "1.0.11 - QorPylon");
  EXPECT_EQ(auth->cid(), "cid");
  EXPECT_EQ(auth->portalip(), "127.0.0.1");
  // Checks presence, not value: the request leaves the field out altogether.
  EXPECT_FALSE(auth->has_ts());
  EXPECT_TRUE(auth->pubkey().empty());

  // The reply carries the port as text, "8443", and it is stored as a number.
  EXPECT_EQ(state::MgmChannelPort.Get(), 8443);
  EXPECT_EQ(state::PortalAddress.Get(), "https://portal.test/login");
  EXPECT_EQ(state::OvpnConfig.Get().Proto, "tcp-client");
  EXPECT_EQ(state::BrowserPolicy.Value(), "{\"p\":1}");
  EXPECT_TRUE(log_.Contains(
      "authResp: tcpPort:[\"8443\"], portal:[\"https://portal.test/login\"], addr:[\"127.0.0.1:" +
      std::to_string(sim_->udp_port()) + "\"]"));
  EXPECT_TRUE(log_.Contains("Security Auth Done! portal:https://portal.test/login"));
  EXPECT_TRUE(log_.Contains("Security auth Done! close udp connection!"));
}

TEST_F(KnockTest, ErrorNumberIsNotRead) {
  ::protocol::AuthorizationResponse reply;
  reply.set_errorno(::protocol::AuthorizationResponse::PasswordInvalid);
  reply.set_message("bad password");
  reply.set_portal("https://p");
  reply.set_tcpport("443");
  reply.set_vpnservertunnelproto("udp");
  sim_->SetKnockReply(reply);
  EXPECT_TRUE(SecurityAuth().ok());
}

TEST_F(KnockTest, PartialRepliesApplyInOrderAndStopAtTheFirstFailure) {
  struct Case {
    const char* name;
    std::string policy, port, proto, portal;
    std::string error;
    // What the state holds after the failure. 0 and empty strings are the values set before each
    // row, so they mean that nothing was stored there.
    int stored_port;
    std::string stored_proto;
    std::string stored_policy;
  };
  // Nothing is rolled back on failure. In the first row the policy and port 9000 stay stored, and
  // the empty protocol is stored as "udp" although the knock fails on it. In the last row the port
  // and protocol are stored before the portal is found empty. The port text may carry a plus sign,
  // "+77" giving 77, but no blank or trailing letter.
  const Case cases[] = {
      {"empty protocol", "{\"x\":1}", "9000", "", "https://p",
       "Parse vpn protocol error! value: ", 9000, "udp", "{\"x\":1}"},
      {"leading blank in port", "", " 443", "tcp", "https://p", "Parse tcp port error! value:  443",
       0, "", ""},
      {"trailing letter in port", "", "443a", "tcp", "https://p",
       "Parse tcp port error! value: 443a", 0, "", ""},
      {"empty portal", "", "+77", "tcp", "", "Portal address is empty! security auth failed !", 77,
       "tcp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each row; otherwise the 9000 from the first row would still be there when the
    // second expects 0.
    state::MgmChannelPort.Set(0);
    state::OvpnConfig.Set({});
    state::BrowserPolicy.Update("");
    ::protocol::AuthorizationResponse reply;
    reply.set_globalbrowserpolicy(c.policy);
    reply.set_tcpport(c.port);
    reply.set_vpnservertunnelproto(c.proto);
    reply.set_portal(c.portal);
    sim_->SetKnockReply(reply);
    auto status = SecurityAuth();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.error);
    EXPECT_EQ(state::MgmChannelPort.Get(), c.stored_port);
    EXPECT_EQ(state::OvpnConfig.Get().Proto, c.stored_proto);
    EXPECT_EQ(state::BrowserPolicy.Value(), c.stored_policy);
  }
}

TEST_F(KnockTest, ReplyWithoutDataFailsAtThePort) {
  ::protocol::ProtocolMsg bare;
  // The envelope itself parses, so the read succeeds. The missing data then acts like a reply with
  // empty fields, and the port is the first to be refused, with nothing after "value: ".
  bare.set_msgid(3);
  sim_->SetKnockRawReply(bare.SerializeAsString());
  auto status = SecurityAuth();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "Parse tcp port error! value: ");
}

TEST_F(KnockTest, MalformedOrMissingRepliesFailTheRead) {
  // Every byte has its continuation bit set, so the first protobuf tag never ends and parsing
  // fails.
  sim_->SetKnockRawReply(std::string("\xff\xff\xff\xff\xff", 5));
  auto status = SecurityAuth();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "Read udp response failed!");
  EXPECT_TRUE(log_.Contains("Invalid security auth response data format!"));

  sim_->SetAnswerKnock(false);
  // No answer will come, so the short limit of 60 ms ends the read quickly on the real clock.
  status = SecurityAuth(timing::RealClock(), {}, 60ms);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "Read udp response failed!");
  EXPECT_TRUE(log_.Contains("read from udp error : i/o timeout"));
  // One line from each of the two calls: the connection is closed after a failed read too.
  EXPECT_EQ(log_.Count("Security auth Done! close udp connection!"), 2u);
}

TEST_F(KnockTest, UnresolvableServerCostsThreeLookupsAndThreeWaits) {
  // No adapter at all: each lookup waits ten times for one, then finds no DNS server.
  state::ServerAddress.Set("gw.invalid");
  // Declared before the future, whose destructor waits for the task, so the clock outlives the
  // thread that sleeps on it.
  testsupport::ManualClock clock;
  auto knock = std::async(std::launch::async, [&clock] { return SecurityAuth(clock); });
  constexpr int kWaits = 3 * 10 + 3;  // per lookup: ten for an adapter, then one between
  // Of the 33 one-second waits, 32 are stepped through here. The last is left pending so that the
  // next lines can look at it.
  ASSERT_TRUE(clock.Step(1s, kWaits - 1));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the wait after the third lookup
  // A zero wait only polls. The knock is still running, which shows that it also waits after its
  // final lookup before giving up.
  EXPECT_EQ(knock.wait_for(0s), std::future_status::timeout);
  clock.Advance(1s);
  // The ten seconds are real time and only bound a hang; the result is due as soon as the thread
  // wakes.
  ASSERT_EQ(knock.wait_for(10s), std::future_status::ready);
  auto status = knock.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "UDP connection failed!");
  // The text says that resolving the address failed, once for each lookup.
  EXPECT_EQ(log_.Count("解析[gw.invalid]地址失败"), 3u);
  EXPECT_TRUE(log_.Contains("Security auth: resolve ip address fail. "));
  EXPECT_TRUE(sim_->Knocks().empty());
}

TEST_F(KnockTest, StopDuringAResolutionWaitFailsTheKnock) {
  state::ServerAddress.Set("gw.invalid");
  testsupport::ManualClock clock;
  std::stop_source stop;
  auto knock =
      std::async(std::launch::async, [&] { return SecurityAuth(clock, stop.get_token()); });
  // Makes sure the knock is already parked in a wait, so that the stop interrupts that wait
  // instead of arriving before the first lookup.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  ASSERT_EQ(knock.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(knock.get().message(), "UDP connection failed!");
  // The interrupted lookup is still logged as failed, but no second one begins.
  EXPECT_EQ(log_.Count("解析[gw.invalid]地址失败"), 1u);
}

TEST_F(KnockTest, StopDuringTheReplyWaitEndsTheKnockAtOnce) {
  sim_->SetAnswerKnock(false);
  std::stop_source stop;
  // A minute to answer: only the stop can end the wait this early.
  auto knock = std::async(std::launch::async, [&] {
    return SecurityAuth(timing::RealClock(), stop.get_token(), std::chrono::minutes(1));
  });
  ASSERT_TRUE(sim_->WaitForKnocks(1, 10s));
  stop.request_stop();
  ASSERT_EQ(knock.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(knock.get().message(), "Read udp response failed!");
  EXPECT_TRUE(log_.Contains("read from udp error : the stop was requested"));
  EXPECT_EQ(log_.Count("Security auth Done! close udp connection!"), 1u);
  EXPECT_EQ(state::MgmChannelPort.Get(), 0) << "nothing applied";

  // Requested before the knock: the datagram goes out, nothing is awaited.
  EXPECT_EQ(SecurityAuth(timing::RealClock(), stop.get_token(), std::chrono::minutes(1)).message(),
            "Read udp response failed!");
}

// A failed dial has no connection to close, so the closing line is not logged.
TEST_F(KnockTest, FailedDialsFailTheKnockWithoutAClosingLine) {
  struct Case {
    std::string address;
    int port;
  };
  // 255.255.255.255: the socket opens, and connecting it is refused without SO_BROADCAST.
  const Case cases[] = {{"127.0.0.1", 70000}, {"255.255.255.255", 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    state::ServerAddress.Set(c.address);
    // 70000 is above 65535, the largest UDP port, so the first row fails on its port although the
    // address is usable.
    state::ServerPort.Set(c.port);
    auto status = SecurityAuth();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), "UDP connection failed!");
    EXPECT_TRUE(log_.Contains("Security auth: Dial udp connection error: "));
    EXPECT_FALSE(log_.Contains("Security auth Done! close udp connection!"));
  }
}

}  // namespace
}  // namespace brim::session
