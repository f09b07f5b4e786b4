/*
 * Checks the watchers that turn state changes into work: login state into teardown, channel state
 * into logouts and reconnect notices, a new token into user names, and tunnel state into DNS
 * steps. A test usually pushes values into a state property through Drive, which runs the watcher
 * on the test's own thread until the pending values are used up. It then compares the calls noted
 * by Recorder, and the state left behind, with what is expected. The properties are shared by the
 * whole process, so tests set the values they depend on before driving a watcher.
 */
#include "daemon/service/scheduler/watchers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_host.h"
#include "platform/host.h"
#include "tests/daemon/service/session/portal/jwt_fixture.h"
#include "tests/support/eventually.h"

namespace brim::scheduler {
namespace {

using constant::ConnectionState;
using constant::UserLoginState;

// Records what the watchers asked the rest of the system to do, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> tokens_sent;
  bool fail_reconnect_notice = false;
  // Atomic and outside the mutex, since the flush is counted from another task while the test
  // polls it.
  std::atomic<int> flushes{0};

  void Add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can poll while a watcher thread is still adding
  // calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // The actions keep a pointer to this Recorder, so it must outlive them and whatever task still
  // runs one of them.
  Actions Make() {
    Actions actions;
    actions.request_logout_api = [this](const std::stop_token&) { Add("portal logout"); };
    actions.notify_user_logout = [this]() -> Status {
      Add("notify logout");
      return MakeError("channel is down");  // ignored by the logout
    };
    actions.stop_mgm_channel = [this] {
      Add("stop channel");
      // Publishes the state change as well as noting the call; the forced logout test expects this
      // Disconnected on its channel stream.
      state::MgmChannelState.Update(ConnectionState::Disconnected);
    };
    actions.notify_mgm_reconnected = [this]() -> Status {
      Add("reconnect notice");
      // Taken only after Add has released the same mutex. It is not recursive, so calling Add with
      // this lock held would deadlock.
      std::lock_guard lock(mutex);
      tokens_sent.push_back(state::UserToken.Value());
      if (fail_reconnect_notice) return MakeError("write failed");
      return Ok();
    };
    actions.clean_ovpn_config = [this] {
      // The token state goes into the call text at the moment of the call, so comparing the list
      // also proves that both tokens were cleared before the cleaning.
      Add(std::string("clean ovpn; tokens ") +
          (state::UserToken.Value().empty() && state::RefreshToken.Value().empty() ? "empty"
                                                                                   : "set"));
    };
    actions.stop_tunnel = [this] { Add("stop tunnel"); };
    // Counted rather than added to `calls`: the flush runs on its own task and would land at an
    // unpredictable place in a list that is compared exactly.
    actions.flush_dns_cache = [this] { ++flushes; };
    actions.before_start_dns = [this] { Add("before start dns"); };
    actions.start_dns = [this] { Add("start dns"); };
    actions.stop_dns = [this] { Add("stop dns"); };
    return actions;
  }
};

// The token shares ownership of the stop state, so it still reports the request after `source` is
// gone.
template <typename T>
std::stop_token Stopped() {
  std::stop_source source;
  source.request_stop();
  return source.get_token();
}

// Feeds `values` to a fresh observation of `property` and runs `run` over it on this task: the
// watcher handles every pending change, then returns because stop was requested.
template <typename T, typename Run>
void Drive(observer::Property<T>& property, std::initializer_list<T> values, Run run) {
  // Observing must come before the updates: a stream delivers what follows its creation, so values
  // set earlier would never reach the watcher.
  auto stream = property.Observe();
  for (const T& v : values) property.Update(v);
  run(std::move(stream), Stopped<T>());
}

class WatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state::LoginState.Update(UserLoginState::Logout);
    state::MgmChannelState.Update(ConnectionState::Disconnected);
    state::UserToken.Update("");
    state::RefreshToken.Update("");
  }
  Recorder recorder_;
};

TEST_F(WatchersTest, KickOffRunsTheForcedLogoutInOrder) {
  state::LoginState.Update(UserLoginState::Login);
  state::MgmChannelState.Update(ConnectionState::Connected);
  state::UserToken.Update("access");
  state::RefreshToken.Update("refresh");
  state::PortalAddress.Set("https://portal.example/login");
  state::BaselineItems.Set({model::Item{.Name = "firewall"}});
  state::BaselineItemCount.Update(1);
  // Opened after Connected was set, so the first value waiting here is the one the logout itself
  // causes.
  auto channel = state::MgmChannelState.Observe();

  const Actions actions = recorder_.Make();
  Drive(state::LoginState, {UserLoginState::Logout}, [&](auto stream, std::stop_token stop) {
    RunUserStateWatcher(std::move(stream), stop, actions);
  });

  // The failed "notify logout" does not cut the sequence short, and "portal logout" is missing
  // although its action is set.
  EXPECT_EQ(recorder_.Calls(),
            (std::vector<std::string>{"notify logout", "stop channel", "clean ovpn; tokens empty",
                                      "stop tunnel"}));
  ASSERT_TRUE(channel.HasNext());
  EXPECT_EQ(channel.Next(), ConnectionState::Disconnected);
  EXPECT_EQ(state::UserToken.Value(), "");
  EXPECT_EQ(state::RefreshToken.Value(), "");
  EXPECT_EQ(state::PortalAddress.Get(), "");
  EXPECT_TRUE(state::BaselineItems.Get().empty());
  EXPECT_EQ(state::BaselineItemCount.Value(), 1);  // the count is left alone
}

TEST_F(WatchersTest, OnlyLogoutTearsDownAndEveryLogoutDoes) {
  const Actions actions = recorder_.Make();
  Drive(state::LoginState,
        {UserLoginState::LogingIn, UserLoginState::Login, UserLoginState::LogFailed,
         UserLoginState::Logout, UserLoginState::Logout},
        [&](auto stream, std::stop_token stop) {
          RunUserStateWatcher(std::move(stream), stop, actions);
        });
  auto calls = recorder_.Calls();
  // "stop tunnel" is the last step of a logout, so it counts completed teardowns. Two equal Logout
  // updates in a row give 2: the stream does not merge repeated values.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop tunnel"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "portal logout"), 0);  // client flavour
}

// The tunnel reaching Connected flushes the system's DNS cache with the real tool, on a task
// of its own.
TEST_F(WatchersTest, ConnectedTunnelFlushesTheDnsCache) {
  // Outlives the test: the flush task is never waited for.
  static platform::fake::FakeHost fakes;
  static platform::CurlLibrary curl;
  platform::ScopedHost scoped(fakes.host());
  // Counted from here: the fakes stay from one run of the test to the next.
  const size_t before = fakes.process.CommandsFor("ipconfig").size();
  Drive(state::VpnState, {ConnectionState::Connecting, ConnectionState::Connected},
        [](auto stream, auto stop) {
          RunVPNStateWatcher(std::move(stream), stop, DefaultActions(curl));
        });
  ASSERT_TRUE(testsupport::Eventually(
      [before] { return fakes.process.CommandsFor("ipconfig").size() > before; }));
  const auto flushes = fakes.process.CommandsFor("ipconfig");
  // Two states were fed in but one new command is expected, because Connecting does not flush.
  ASSERT_EQ(flushes.size(), before + 1);
  EXPECT_EQ(flushes.back().args, std::vector<std::string>{"/flushdns"});
}

TEST_F(WatchersTest, DefaultCleaningDropsOnlySessionMaterial) {
  state::OvpnConfig.Set(
      model::Ovpn{.Proto = "tcp",
                  .Remotes = {model::Remote{.Host = "gw", .Port = 1194}},
                  .Routes = {model::Route{.Ip = "10.1.0.0", .Mask = "255.255.0.0"}},
                  .CaCert = "ca",
                  .TlsAuth = "ta",
                  .Cert = "cert",
                  .Key = "key"});
  platform::CurlLibrary curl;
  DefaultActions(curl).clean_ovpn_config();
  const model::Ovpn after = state::OvpnConfig.Get();
  EXPECT_EQ(after.Proto, "tcp");
  EXPECT_TRUE(after.Remotes.empty());
  EXPECT_TRUE(after.Routes.empty());
  // The joined text is empty only if all four parts are, so one comparison covers them.
  EXPECT_EQ(after.CaCert + after.TlsAuth + after.Cert + after.Key, "");
}

TEST_F(WatchersTest, ChannelFailureLogsOutOnlyALoggedInUser) {
  // `after` equals `login` where the failure must leave the user's state alone.
  struct Case {
    UserLoginState login;
    UserLoginState after;
  };
  const Case cases[] = {
      {UserLoginState::Login, UserLoginState::Logout},
      {UserLoginState::LogingIn, UserLoginState::LogingIn},
      {UserLoginState::Logout, UserLoginState::Logout},
      {UserLoginState::LogFailed, UserLoginState::LogFailed},
  };
  const Actions actions = recorder_.Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.login));
    state::LoginState.Update(c.login);
    // Opened after the starting state is set, so anything waiting in it was published by the
    // watcher.
    auto logins = state::LoginState.Observe();
    Drive(state::MgmChannelState, {ConnectionState::Failed},
          [&](auto stream, std::stop_token stop) {
            RunMgmChannelStateWatcher(std::move(stream), stop, actions);
          });
    EXPECT_EQ(state::LoginState.Value(), c.after);
    // Comparing values alone would miss a repeated Logout. With Logout as the starting state
    // nothing may be published, since every Logout update sets off another teardown.
    EXPECT_EQ(logins.HasNext(), c.after != c.login);
  }
  // The channel watcher only changes the login state. The teardown belongs to the user state
  // watcher, which is not running here.
  EXPECT_TRUE(recorder_.Calls().empty());
}

TEST_F(WatchersTest, ReconnectedAnnouncesTheCurrentTokenEvenWhenLoggedOut) {
  const Actions actions = recorder_.Make();
  Drive(state::MgmChannelState,
        {ConnectionState::Connecting, ConnectionState::Connected, ConnectionState::Reconnecting,
         ConnectionState::Reconnected},
        [&](auto stream, std::stop_token stop) {
          RunMgmChannelStateWatcher(std::move(stream), stop, actions);
        });
  state::UserToken.Update("tok-2");
  state::LoginState.Update(UserLoginState::Login);
  Drive(state::MgmChannelState, {ConnectionState::Reconnected},
        [&](auto stream, std::stop_token stop) {
          RunMgmChannelStateWatcher(std::move(stream), stop, actions);
        });
  // Five states were fed in over the two drives, but only the two Reconnected ones send a notice.
  // The first carries the empty token from SetUp, the second the token current at that moment.
  EXPECT_EQ(recorder_.tokens_sent, (std::vector<std::string>{"", "tok-2"}));
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);
}

TEST_F(WatchersTest, FailedReconnectNoticeLogsOutWhateverTheState) {
  recorder_.fail_reconnect_notice = true;
  const Actions actions = recorder_.Make();
  for (auto login : {UserLoginState::Login, UserLoginState::LogingIn, UserLoginState::Logout}) {
    SCOPED_TRACE(static_cast<int>(login));
    state::LoginState.Update(login);
    auto logins = state::LoginState.Observe();
    Drive(state::MgmChannelState, {ConnectionState::Reconnected},
          [&](auto stream, std::stop_token stop) {
            RunMgmChannelStateWatcher(std::move(stream), stop, actions);
          });
    // Holds for a start in Logout too: a failed notice publishes Logout again even though the
    // value stays the same, unlike a channel that reports Failed.
    ASSERT_TRUE(logins.HasNext());
    EXPECT_EQ(logins.Next(), UserLoginState::Logout);
  }
}

TEST_F(WatchersTest, TokenClaimsFollowNewTokensButNotTheClearing) {
  using session::testing::MakeJwt;
  // A known old value, so a watcher that did nothing would be noticed.
  state::UserName.Set("old");
  Drive(state::UserToken,
        {MakeJwt(R"({"user_name":"lei","full_name":"Li Lei","mobile":"138"})"), std::string()},
        [&](auto stream, std::stop_token stop) { RunUserTokenWatcher(std::move(stream), stop); });
  // The empty token came last in the stream, yet the names of the token before it remain.
  EXPECT_EQ(state::UserName.Get(), "lei");
  EXPECT_EQ(state::FullName.Get(), "Li Lei");
  EXPECT_EQ(state::Mobile.Get(), "138");

  // The checks follow both tokens, so they show the state after the second one only.
  Drive(state::UserToken, {MakeJwt(R"({"user_name":"han"})"), std::string("garbage")},
        [&](auto stream, std::stop_token stop) { RunUserTokenWatcher(std::move(stream), stop); });
  EXPECT_EQ(state::UserName.Get(), "");  // the unreadable token empties the names
  EXPECT_EQ(state::FullName.Get(), "");
}

TEST_F(WatchersTest, TunnelStatesDriveDnsSteering) {
  struct Case {
    ConnectionState vpn;
    std::vector<std::string> calls;
    bool clears_device;
    bool clears_server_ip;
  };
  // Connecting drops the server address but keeps the device name, while Disconnected and Failed
  // drop both. Failed is the one state here without a DNS call, and Reconnecting stops DNS before
  // preparing it again.
  const Case cases[] = {
      {ConnectionState::Connecting, {"before start dns"}, false, true},
      {ConnectionState::Connected, {"start dns"}, false, false},
      {ConnectionState::Disconnected, {"stop dns"}, true, true},
      {ConnectionState::Failed, {}, true, true},
      {ConnectionState::Reconnecting, {"stop dns", "before start dns"}, false, false},
      {ConnectionState::Reconnected, {"start dns"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.vpn));
    // A new Recorder for each case, so calls and flushes start from nothing.
    Recorder recorder;
    const Actions actions = recorder.Make();
    // Both are filled again for every case; otherwise a value cleared by an earlier case would
    // pass as cleared by this one.
    state::TunnelDeviceName.Set("tun7");
    state::VpnServerIp.Update("10.8.0.1");
    Drive(state::VpnState, {c.vpn}, [&](auto stream, std::stop_token stop) {
      RunVPNStateWatcher(std::move(stream), stop, actions);
    });
    EXPECT_EQ(recorder.Calls(), c.calls);
    EXPECT_EQ(state::TunnelDeviceName.Get().empty(), c.clears_device);
    EXPECT_EQ(state::VpnServerIp.Value().empty(), c.clears_server_ip);
    // The wait also keeps `recorder` alive until the flush task, which reaches it by pointer, has
    // counted its flush.
    if (c.vpn == ConnectionState::Connected) {
      // The cache flush runs on a task of its own.
      EXPECT_TRUE(testsupport::Eventually([&recorder] { return recorder.flushes > 0; }));
      EXPECT_EQ(recorder.flushes, 1);
    } else {
      EXPECT_EQ(recorder.flushes, 0);
    }
  }
}

TEST_F(WatchersTest, AWatcherIgnoresTheValueItStartedWithAndStopsOnRequest) {
  state::LoginState.Update(UserLoginState::Logout);
  const Actions actions = recorder_.Make();
  {
    // Run here with its stop already given: it takes what came after its start, nothing, and
    // returns; any call is one for the value it started with.
    std::stop_source stopped;
    stopped.request_stop();
    RunUserStateWatcher(state::LoginState.Observe(), stopped.get_token(), actions);
    EXPECT_TRUE(recorder_.Calls().empty());
  }
  // The capture observes on the test thread before the new thread starts, so the update below
  // cannot be missed however late the watcher gets going. The captured stream is const inside the
  // lambda, hence the Clone. `actions` is held by reference and is declared earlier, so it
  // outlives the thread.
  std::jthread watcher([stream = state::LoginState.Observe(), &actions](std::stop_token stop) {
    RunUserStateWatcher(stream.Clone(), stop, actions);
  });
  // The same value as before still counts as a change and starts a logout.
  state::LoginState.Update(UserLoginState::Logout);
  // A logout makes four recorded calls, so waiting for the fourth ensures that the last one is in
  // the list.
  EXPECT_TRUE(testsupport::Eventually([this] { return recorder_.Calls().size() >= 4; }));
  EXPECT_EQ(recorder_.Calls().back(), "stop tunnel");
  watcher.request_stop();
  watcher.join();  // returns without a further change
}

}  // namespace
}  // namespace brim::scheduler
