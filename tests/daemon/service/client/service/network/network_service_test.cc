/*
 * Drives the tunnel start, stop and state calls with injected callbacks, so no real knock, channel
 * or tunnel is involved. A recorder logs the order in which the callbacks run, while login, token,
 * tunnel, channel and baseline inputs come from process-wide state that each test sets first. The
 * checks then compare reply code, message, log text and recorded order, which shows both why a
 * start was refused and how far it got. Because that state is shared, it is put back to a
 * logged-out, disconnected baseline before and after each test.
 */
#include "daemon/service/client/service/network_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/service/state/state.h"
#include "tests/support/log_capture.h"

namespace brim::service {
namespace {

using constant::ConnectionState;
using constant::UserLoginState;

// Records what StartTunnel and StopTunnel call; the knock and the channel answer as told.
struct Recorder {
  // Decides the knock result. When false, the knock is still recorded before the error is
  // returned, so a failed attempt shows up in the call list.
  bool knock_ok = true;
  bool channel_comes_up = true;
  std::vector<std::string> calls;

  // The callbacks capture this recorder by pointer, so it must stay alive and in place for as long
  // as the returned dependencies are used.
  NetworkDeps Deps() {
    NetworkDeps deps;
    deps.security_auth = [this]() -> Status {
      calls.emplace_back("knock");
      if (!knock_ok) return MakeError("no reply");
      return Ok();
    };
    // Returns an error even when the channel comes up. A successful start therefore proves that
    // the caller reads the channel state afterwards and does not rely on the returned status.
    deps.connect_mgm = [this]() -> Status {
      calls.emplace_back("connect");
      if (channel_comes_up) state::MgmChannelState.Update(ConnectionState::Connected);
      return MakeError("the result is not looked at");
    };
    deps.start_tunnel = [this] { calls.emplace_back("start tunnel"); };
    deps.stop_tunnel = [this] { calls.emplace_back("stop tunnel"); };
    return deps;
  }
};

// Builds one baseline result; only the pass flag varies between rows.
model::Item Checked(bool result) {
  model::Item item;
  item.Name = "firewall";
  item.Result = result;
  return item;
}

class NetworkServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Runs on both sides of a test, so neither leftovers from an earlier test nor this test's own
  // values can decide an outcome elsewhere.
  static void Reset() {
    state::LoginState.Update(UserLoginState::Logout);
    state::UserToken.Update("");
    state::VpnState.Update(ConnectionState::Disconnected);
    state::MgmChannelState.Update(ConnectionState::Disconnected);
    state::BaselineItems.Set({});
  }
};

// Rows follow the order of the checks: login, token, tunnel state, knock, channel, baseline. A row
// may break a later condition too, and the earlier one must win: the first row has the tunnel
// already up, yet expects the login refusal.
TEST_F(NetworkServiceTest, StartTunnelTakesTheFirstMatchingRow) {
  struct Case {
    const char* name;
    UserLoginState login;
    std::string token;
    ConnectionState vpn;
    bool knock_ok;
    // Channel state before the call. Connected skips the connect callback; Failed, Reconnected and
    // Disconnected each lead to exactly one attempt.
    ConnectionState channel;
    bool channel_comes_up;
    // A single item that did not pass blocks the start: passed plus not passed gives 503 with only
    // the knock recorded, while an empty list goes on to start the tunnel.
    std::vector<model::Item> items;
    int code;
    std::string message;
    std::string logged;
    // Exact order of callbacks. An empty list means the refusal came before the knock, so nothing
    // outside the process was touched.
    std::vector<std::string> calls;
  };
  // Shared prefix of the refusal log lines; the 500 reply for a failed knock logs a different text
  // and does not use it.
  const std::string kRefused = "[ERRO] [client message][network]: Cannot start vpn tunnel ";
  const Case cases[] = {
      {"logged out, even with the tunnel up",
       UserLoginState::Logout,
       "t",
       ConnectionState::Connected,
       true,
       ConnectionState::Connected,
       true,
       {},
       501,
       "用户尚未登录，无法建立VPN连接",
       kRefused + ", User not login!",
       {}},
      {"logging in is not logged in",
       UserLoginState::LogingIn,
       "t",
       ConnectionState::Disconnected,
       true,
       ConnectionState::Connected,
       true,
       {},
       501,
       "用户尚未登录，无法建立VPN连接",
       kRefused + ", User not login!",
       {}},
      {"no token",
       UserLoginState::Login,
       "",
       ConnectionState::Disconnected,
       true,
       ConnectionState::Connected,
       true,
       {},
       501,
       "尚未设置登录凭证，无法建立VPN连接",
       kRefused + ", Token is empty!",
       {}},
      {"already reconnecting",
       UserLoginState::Login,
       "t",
       ConnectionState::Reconnecting,
       true,
       ConnectionState::Connected,
       true,
       {},
       501,
       "当前VPN隧道已经连接或正在连接中，无法再建立VPN连接",
       kRefused + ", VPN tunnel is already in process",
       {}},
      {"knock fails",
       UserLoginState::Login,
       "t",
       ConnectionState::Failed,
       false,
       ConnectionState::Connected,
       true,
       {},
       500,
       "安全认证失败！",
       "[ERRO] [client message][network]: Security auth before start tunnel failed!",
       {"knock"}},
      {"channel stays down after one attempt",
       UserLoginState::Login,
       "t",
       ConnectionState::Disconnected,
       true,
       ConnectionState::Failed,
       false,
       {},
       501,
       "安全网络构建中，请稍后再试",
       kRefused + ", Mgm channel not connected!",
       {"knock", "connect"}},
      {"a reconnected channel is not connected",
       UserLoginState::Login,
       "t",
       ConnectionState::Disconnected,
       true,
       ConnectionState::Reconnected,
       false,
       {},
       501,
       "安全网络构建中，请稍后再试",
       kRefused + ", Mgm channel not connected!",
       {"knock", "connect"}},
      {"baseline item not passed",
       UserLoginState::Login,
       "t",
       ConnectionState::Disconnected,
       true,
       ConnectionState::Connected,
       true,
       {Checked(true), Checked(false)},
       503,
       "基线检测未通过，无法建立隧道连接",
       kRefused + ", Baseline check not pass!",
       {"knock"}},
      {"channel comes up on the attempt",
       UserLoginState::Login,
       "t",
       ConnectionState::Failed,
       true,
       ConnectionState::Disconnected,
       true,
       {Checked(true)},
       200,
       "操作成功！",
       "[INFO] [client message][network]: Start VpnTunnel operate success.",
       {"knock", "connect", "start tunnel"}},
      {"empty baseline list passes",
       UserLoginState::Login,
       "t",
       ConnectionState::Disconnected,
       true,
       ConnectionState::Connected,
       true,
       {},
       200,
       "操作成功！",
       "[INFO] [client message][network]: Security auth before start tunnel seccess",
       {"knock", "start tunnel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so a line logged by an earlier row cannot satisfy this row's
    // checks.
    testsupport::LogCapture log;
    state::LoginState.Update(c.login);
    state::UserToken.Update(c.token);
    state::VpnState.Update(c.vpn);
    state::MgmChannelState.Update(c.channel);
    state::BaselineItems.Set(c.items);
    Recorder recorder;
    recorder.knock_ok = c.knock_ok;
    recorder.channel_comes_up = c.channel_comes_up;
    const auto reply = StartTunnel(recorder.Deps());
    EXPECT_EQ(reply.code(), c.code);
    EXPECT_EQ(reply.message(), c.message);
    EXPECT_TRUE(log.Contains("[INFO] [client message][network]: Start VPN tunnel\n"));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    // Comparing whole vectors also catches extra, repeated or reordered calls, such as a tunnel
    // started after a refusal.
    EXPECT_EQ(recorder.calls, c.calls);
  }
}

// Runs from the reset state, logged out and with the tunnel down, and still expects the stop
// callback to run and the reply to be 200.
TEST_F(NetworkServiceTest, StopTunnelAlwaysSucceeds) {
  testsupport::LogCapture log;
  Recorder recorder;
  const auto reply = StopTunnel(recorder.Deps());
  EXPECT_EQ(reply.code(), 200);
  EXPECT_EQ(reply.message(), "操作成功！");
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"stop tunnel"});
  EXPECT_TRUE(log.Contains("[INFO] [client message][network]: Stop VPN tunnel\n"));
  EXPECT_TRUE(log.Contains("[INFO] [client message][network]: Stop VpnTunnel operate success.\n"));
}

// The reply's state number must equal the internal enum's number, so the two enums have to keep
// matching values. Start time and message stay at zero and empty in the three states tried.
TEST_F(NetworkServiceTest, TunnelStateIsTheSharedState) {
  for (auto vpn :
       {ConnectionState::Connecting, ConnectionState::Reconnected, ConnectionState::Failed}) {
    state::VpnState.Update(vpn);
    const auto reply = GetTunnelState();
    EXPECT_EQ(static_cast<int>(reply.vpnstate()), static_cast<int>(vpn));
    EXPECT_EQ(reply.starttime(), 0);
    EXPECT_EQ(reply.message(), "");
  }
}

}  // namespace
}  // namespace brim::service
