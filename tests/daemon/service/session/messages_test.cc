/*
 * Feeds packed gateway messages to handleServerMessage and checks what lands in the process-wide
 * state objects, the hook counters and the captured log. The fixture seeds a fake Windows host and
 * resets that state before each test, and Handle wraps a payload under a command and passes it on
 * with the counting hooks. A token response or baseline update spawns a delayed first check on a
 * task group that sleeps on a manual clock, so a test decides when it fires by calling
 * RunFirstChecks. The parsers for apps and gateway addresses are also called directly, with tables
 * of input and expected result.
 */
#include "daemon/service/session/messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/service/state/state.h"
#include "tests/daemon/service/session/session_test_env.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tools/gatewaysim/gateway_sim.h"

namespace brim::session {
namespace {

using constant::UserLoginState;
using gatewaysim::GatewaySim;
using namespace std::chrono_literals;

// Copies the map out of the shared pointer so that tests compare by value. The pointer must not be
// null, which is why SetUp publishes an empty map.
std::map<std::string, int> Domains() { return *state::AppDomains.Value(); }

::protocol::BaselineItem Item(const std::string& name, std::vector<std::string> os) {
  ::protocol::BaselineItem item;
  item.set_name(name);
  item.set_group("g");
  item.set_subgroup("sg");
  item.set_description("d");
  item.set_repair(1);
  item.set_repair_link("link");
  item.set_rule_id("rule-" + name);
  item.add_param("p1");
  // A pattern has three parts joined by underscores, such as windows_10_64, and * stands for any
  // value of its part. An item is kept when one of its patterns fits the host.
  for (auto& pattern : os) item.add_os(pattern);
  return item;
}

::protocol::AuthTokenResp FullReply() {
  ::protocol::AuthTokenResp resp;
  auto* config = resp.mutable_config();
  config->set_clientaddress("10.8.0.2");
  // Just one of these three yields a remote: gw2 has a port that is not a number and gw3 has no
  // port at all.
  config->set_gwaddress("gw1:1194,gw2:x,gw3");
  // Mixes a network, a plain address, a domain and a trailing comma. The trailing comma must not
  // add an empty domain.
  config->set_apps("10.0.0.0/8,10.1.1.1,intranet.example,");
  resp.set_browserpolicy("{\"policy\":1}");
  resp.set_vpnclientcert("CERT");
  resp.set_vpnclientkey("KEY");
  resp.set_vpnservercacert("CA");
  resp.set_vpnservertakey("TA");
  *resp.add_baseline() = Item("fw", {"windows_10_64"});
  *resp.add_baseline() = Item("mac-only", {"mac_*_*"});
  *resp.add_baseline() = Item("any", {"windows_7_*", "windows_*_*"});
  // Two of the three items fit the seeded host: "fw" by an exact pattern and "any" by its second
  // pattern, although its first one misses.
  return resp;
}

// Member order matters here: members are built top down and destroyed bottom up, so hooks_ comes
// last because it uses tasks_ and clock_, and the fake host outlives the scope that installs it.
class MessagesTest : public ::testing::Test {
 protected:
  // The state objects are globals shared by the tests in this process, so each field a handler may
  // write is put back to a known value first.
  void SetUp() override {
    sessiontest::SeedWindows(fakes_);
    state::LoginState.Update(UserLoginState::Logout);
    state::BrowserPolicy.Update("");
    state::OvpnConfig.Set({});
    state::VpnClientIp.Set("");
    // An empty map rather than a null pointer, because Domains dereferences the value without a
    // check.
    state::AppDomains.Update(std::make_shared<const std::map<std::string, int>>());
    state::BaselineItems.Set({});
    state::BaselineItemCount.Update(0);
  }
  // Lets pending checks finish while the counters and the clock they use still exist. With nothing
  // spawned, both waits pass at once.
  void TearDown() override { RunFirstChecks(); }

  // Moves the clock past the first checks' wait once every one started is parked on it, and
  // waits for them to end.
  void RunFirstChecks() {
    // Advancing too early would break this: a task that parks after the jump counts its delay from
    // the later time and would stay asleep. With no tasks both sides are 0.
    ASSERT_TRUE(testsupport::Eventually([&] { return clock_.Sleepers() == tasks_.Running(); }));
    // Two seconds is exactly the delay of the first check; at 1999 ms it is still waiting, as a
    // test below shows.
    clock_.Advance(2s);
    ASSERT_TRUE(testsupport::Eventually([&] { return tasks_.Running() == 0; }));
  }

  // The payload's type need not match the command. Tests send a mismatched one on purpose to reach
  // the path where unpacking fails.
  void Handle(::protocol::Commands command, const google::protobuf::Message& payload) {
    std::string body = GatewaySim::Unit(command, payload);
    handleServerMessage(body, hooks_);
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  sessiontest::LogCapture log_;
  // Atomic because the first check bumps its counter from a spawned task while the test body runs.
  std::atomic<int> tunnel_stops_{0};
  std::atomic<int> checks_{0};
  // The first checks sleep on the clock: the group ends them before the clock goes.
  testsupport::ManualClock clock_;
  tasks::TaskGroup tasks_;
  // Counting stubs replace the real tunnel stop and baseline check, while spawning and sleeping go
  // through the fixture's own task group and clock.
  MessageHooks hooks_{.stop_tunnel = [this] { ++tunnel_stops_; },
                      .check_baseline_items = [this](const std::stop_token&) { ++checks_; },
                      .spawn = tasks_.AsSpawner(),
                      .clock = &clock_};
};

TEST_F(MessagesTest, TokenResponseFillsTheSession) {
  // The protocol already in the config is what the parsed remotes inherit, so it is set before the
  // reply arrives.
  state::OvpnConfig.Update([](model::Ovpn& o) { o.Proto = "tcp-client"; });
  // Observed before the message is handled, so that both publications of the count are seen in
  // order: one by the handler, one by the first check.
  auto counts = state::BaselineItemCount.Observe();
  Handle(::protocol::AUTH_TOKEN_RESP, FullReply());

  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);
  EXPECT_EQ(state::BrowserPolicy.Value(), "{\"policy\":1}");
  auto config = state::OvpnConfig.Get();
  EXPECT_EQ(config.Cert, "CERT");
  EXPECT_EQ(config.Key, "KEY");
  EXPECT_EQ(config.CaCert, "CA");
  EXPECT_EQ(config.TlsAuth, "TA");
  // A single surviving remote also makes the comparison independent of the shuffling of remotes.
  EXPECT_EQ(config.Remotes, (std::vector<model::Remote>{{"gw1", 1194, "tcp-client"}}));
  EXPECT_EQ(config.Routes, (std::vector<model::Route>{{"10.0.0.0", "255.0.0.0"},
                                                      {"10.1.1.1", "255.255.255.255"}}));
  EXPECT_EQ(state::VpnClientIp.Get(), "10.8.0.2");
  EXPECT_EQ(Domains(), (std::map<std::string, int>{{"intranet.example", 1}}));

  auto items = state::BaselineItems.Get();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "fw");
  EXPECT_EQ(items[0].RuleId, "rule-fw");
  EXPECT_EQ(items[0].Subgroup, "sg");
  EXPECT_EQ(items[0].Repair, 1);
  EXPECT_EQ(items[0].RepairLink, "link");
  EXPECT_EQ(items[0].Param, (std::vector<std::string>{"p1"}));
  // The patterns serve to filter and are not carried into the stored item, and the result stays
  // false until a check has run.
  EXPECT_TRUE(items[0].Os.empty());
  EXPECT_FALSE(items[0].Result);
  EXPECT_EQ(items[1].Name, "any");
  EXPECT_EQ(counts.WaitNextFor(1s), 2);

  // Until the clock moves the check is parked, so its counter and the second publication can be
  // looked at only after this.
  RunFirstChecks();
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(counts.WaitNextFor(1s), 2);  // set again by the first check
  EXPECT_TRUE(log_.Contains(
      "[token resp]: baseline item operating system not matched, ignored -> [mac_*_*]"));
  EXPECT_TRUE(log_.Contains("[token resp]: baseline item name: [fw] id:[rule-fw] group:[g]"));
  EXPECT_TRUE(log_.Contains("[token resp]: valid baseline item in this device -> count:2"));
  EXPECT_TRUE(log_.Contains("[token resp]: Check baseline firstly"));
  EXPECT_TRUE(log_.Contains("Invalid remote addr port value: gw2:x"));
  EXPECT_TRUE(log_.Contains("Invalid remote addr item: gw3"));
  EXPECT_TRUE(log_.Contains("[token resp]: state.OvpnConfig.Remotes -> [{gw1 1194 tcp-client}]"));
  EXPECT_TRUE(
      log_.Contains("[token resp]: state.OvpnConfig.Routes -> [{10.0.0.0 255.0.0.0} {10.1.1.1 "
                    "255.255.255.255}]"));
}

TEST_F(MessagesTest, FirstCheckWaitsItsDelayAndNeverRunsBehindAStop) {
  Handle(::protocol::AUTH_TOKEN_RESP, FullReply());
  // The task must be parked before the clock moves, otherwise its two seconds would start from the
  // advanced time.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // One millisecond short of the delay, to pin the boundary from below.
  clock_.Advance(1999ms);
  EXPECT_EQ(tasks_.Running(), 1u);  // still waiting
  // The stop must wake the sleeper and end the task without running the check, so the counter
  // stays at 0.
  tasks_.RequestStop();
  ASSERT_TRUE(testsupport::Eventually([&] { return tasks_.Running() == 0; }));
  EXPECT_EQ(checks_, 0);
  // Stopping: a later reply starts no check at all.
  Handle(::protocol::AUTH_TOKEN_RESP, FullReply());
  // Read directly with no polling, since a stopping service must not start the task in the first
  // place.
  EXPECT_EQ(tasks_.Running(), 0u);
  EXPECT_TRUE(log_.Contains("[token resp]: first check not started, the service is stopping"));
}

TEST_F(MessagesTest, UndecodableTokenResponseStillLogsInAndClearsDomainsAndItems) {
  Handle(::protocol::AUTH_TOKEN_RESP, FullReply());
  // The first reply's check also publishes the count, so it has to end before the second reply or
  // it could overwrite the 0 expected below.
  RunFirstChecks();
  auto before = state::OvpnConfig.Get();

  ::protocol::KickoffUser wrong;
  // Moves the login state away from Login, so that the value checked below can come only from the
  // second reply.
  state::LoginState.Update(UserLoginState::LogingIn);
  // A KickoffUser under the token command cannot be unpacked. Handling goes on as if the reply
  // were empty, which logs in and clears the lists but keeps the connection settings.
  Handle(::protocol::AUTH_TOKEN_RESP, wrong);

  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);
  EXPECT_TRUE(Domains().empty());
  EXPECT_TRUE(state::BaselineItems.Get().empty());
  EXPECT_EQ(state::BaselineItemCount.Value(), 0);
  EXPECT_EQ(state::OvpnConfig.Get(), before);  // remotes, routes, credentials kept
  EXPECT_EQ(state::VpnClientIp.Get(), "10.8.0.2");
  EXPECT_TRUE(log_.Contains("[token resp]: decode token resp failed! "));
  EXPECT_TRUE(log_.Contains("[token resp]: receive 0 baseline items"));
  EXPECT_TRUE(log_.Contains("[token resp]: Vpn Client Address -> Empty!"));
}

TEST_F(MessagesTest, UpdateWithoutAppsKeepsRoutesButEmptiesDomains) {
  Handle(::protocol::AUTH_TOKEN_RESP, FullReply());
  ::protocol::AuthTokenResp update;
  // With only the client address set, the apps and gateway strings are empty, and the two are
  // treated differently from the domain map.
  update.mutable_config()->set_clientaddress("10.8.0.9");
  Handle(::protocol::APP_RES_UPDATE, update);
  // Routes and remotes survive an empty string, while the domain map is replaced by an empty one.
  // A change that treats them alike fails here.
  EXPECT_EQ(state::OvpnConfig.Get().Routes.size(), 2u);
  EXPECT_TRUE(Domains().empty());
  EXPECT_EQ(state::VpnClientIp.Get(), "10.8.0.9");
  EXPECT_EQ(state::OvpnConfig.Get().Remotes.size(), 1u);  // no gwAddress: remotes kept
  EXPECT_TRUE(log_.Contains("[token resp]: Vpn Apps -> Empty!"));
  EXPECT_TRUE(log_.Contains("[token resp]: Vpn Gw Address -> Empty!"));
}

TEST_F(MessagesTest, BaselineUpdateForOtherSystemsEmptiesTheListAndStillChecks) {
  ::protocol::AuthTokenResp update;
  *update.add_baseline() = Item("a", {"windows_7_*"});
  *update.add_baseline() = Item("b", {"windows_*_32"});
  auto counts = state::BaselineItemCount.Observe();
  state::LoginState.Update(UserLoginState::Login);
  Handle(::protocol::BASELINE_RES_UPDATE, update);
  RunFirstChecks();
  EXPECT_TRUE(state::BaselineItems.Get().empty());
  // Zero is published twice although the count was already zero, once by the handler and once by
  // the first check. Observers rely on the publication, not on a changed value.
  EXPECT_EQ(counts.WaitNextFor(1s), 0);
  EXPECT_EQ(counts.WaitNextFor(1s), 0);
  EXPECT_EQ(checks_, 1);
}

TEST_F(MessagesTest, AppsTable) {
  struct Case {
    const char* apps;
    std::vector<model::Route> routes;
    std::vector<std::string> domains;
  };
  const Case cases[] = {
      {"10.0.0.0/8,10.1.1.1,intranet.example,",
       {{"10.0.0.0", "255.0.0.0"}, {"10.1.1.1", "255.255.255.255"}},
       {"intranet.example"}},
      {"a,,b", {}, {"a", "", "b"}},
      {" 10.1.1.1", {}, {" 10.1.1.1"}},
      {"10.1.2.3/24", {{"10.1.2.3", "255.255.255.0"}}, {}},
      {"10.0.0.1/33,10.2.0.0/16", {{"10.2.0.0", "255.255.0.0"}}, {}},
      {"2001:db8::/32,fd00::1", {{"fd00::1", "255.255.255.255"}}, {}},
      {"*.corp.example,corp/8", {}, {"*.corp.example", "corp/8"}},
      {",", {}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apps);
    auto parsed = parseApps(c.apps);
    EXPECT_EQ(parsed.routes, c.routes);
    EXPECT_EQ(parsed.domains, c.domains);
  }
  EXPECT_TRUE(log_.Contains("[token resp]: invalid app network, ignored -> 10.0.0.1/33"));
  EXPECT_TRUE(log_.Contains("[token resp]: app network is not IPv4, ignored -> 2001:db8::/32"));
  // The second blank after the colon belongs to the piece itself, which is logged untrimmed.
  EXPECT_TRUE(log_.Contains("App type is domain:  10.1.1.1"));
}

TEST_F(MessagesTest, GwAddressTable) {
  struct Case {
    std::vector<std::string> pieces;
    std::string proto;
    std::vector<model::Remote> remotes;
  };
  // An empty protocol falls back to udp. The port text must be a whole number: "+8" reads as 8,
  // while " 1", an empty text and 2147483648, one past the largest signed 32-bit value, are
  // refused. A host keeps its blanks.
  const Case cases[] = {
      {{"gw1:1194", "gw2:x", "gw3"}, "", {{"gw1", 1194, "udp"}}},
      {{"[2001:db8::1]:1194"}, "udp", {}},
      {{"1.2.3.4:443", "gw:+8"},
       "tcp-client",
       {{"1.2.3.4", 443, "tcp-client"}, {"gw", 8, "tcp-client"}}},
      {{"gw:99999"}, "udp", {{"gw", 99999, "udp"}}},
      {{"gw:2147483648", "gw: 1", "gw:"}, "udp", {}},
      {{" gw :1"}, "udp", {{" gw ", 1, "udp"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseGwAddress(c.pieces, c.proto), c.remotes);
  }
  // The two messages tell the failures apart: a piece that does not split into host and port, here
  // because of the extra colons, and a piece whose port does not parse.
  EXPECT_TRUE(log_.Contains("Invalid remote addr item: [2001:db8::1]:1194"));
  EXPECT_TRUE(log_.Contains("Invalid remote addr port value: gw:2147483648"));
}

TEST_F(MessagesTest, RemotesAreShuffledAcrossLogins) {
  ::protocol::AuthTokenResp resp;
  resp.mutable_config()->set_gwaddress("a:1,b:2,c:3,d:4,e:5,f:6");
  std::set<std::string> orders;
  // Six remotes have 720 possible orders, so twenty even shuffles that all agree are practically
  // impossible.
  for (int i = 0; i < 20; ++i) {
    Handle(::protocol::APP_RES_UPDATE, resp);
    std::string order;
    // Each host is one letter, so the joined text has six characters exactly when no remote was
    // lost.
    for (const auto& remote : state::OvpnConfig.Get().Remotes) order += remote.Host;
    ASSERT_EQ(order.size(), 6u);
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST_F(MessagesTest, KickOffTable) {
  state::LoginState.Update(UserLoginState::Login);
  ::protocol::KickoffUser kick;
  // This type is logged but must leave both the login state and the tunnel alone.
  kick.set_type(::protocol::KickoffUser::NO_OPER);
  Handle(::protocol::INTERRUPT_USER, kick);
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);
  EXPECT_EQ(tunnel_stops_, 0);

  // Ends the tunnel through the hook and keeps the user logged in, unlike KickOff further down.
  kick.set_type(::protocol::KickoffUser::KICKOFF_TUNNEL);
  kick.set_message("tunnel closed by admin");
  Handle(::protocol::INTERRUPT_USER, kick);
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);
  EXPECT_EQ(tunnel_stops_, 1);
  EXPECT_TRUE(log_.Contains("[interrupt user]:  type -> kickoff tunnel"));
  EXPECT_TRUE(log_.Contains("[interrupt user]:  message -> tunnel closed by admin"));

  ::protocol::AuthTokenResp wrong;
  Handle(::protocol::INTERRUPT_USER, wrong);  // not a KickoffUser: ignored
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);

  kick.set_type(::protocol::KickoffUser::KickOff);
  kick.clear_message();
  Handle(::protocol::INTERRUPT_USER, kick);
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Logout);
  EXPECT_TRUE(log_.Contains("[interrupt user]:  type -> kickoff user"));
  // The log capture accumulates over the test, so this still finds the entry from the first
  // message.
  EXPECT_TRUE(log_.Contains("[interrupt user]:  type -> no oper"));
}

TEST_F(MessagesTest, BrowserPolicyUpdate) {
  ::protocol::BrowserPolicyUpdate update;
  update.set_datamessage("{\"v\":2}");
  update.set_type(::protocol::BrowserPolicyUpdate::WATERMARK);
  Handle(::protocol::BROWSER_POLICY_UPDATE, update);
  EXPECT_EQ(state::BrowserPolicy.Value(), "{\"v\":2}");
  // An update without data must not wipe the policy: the previous value stays, just as it does
  // after the payload of the wrong type.
  update.clear_datamessage();
  Handle(::protocol::BROWSER_POLICY_UPDATE, update);
  ::protocol::KickoffUser wrong;
  Handle(::protocol::BROWSER_POLICY_UPDATE, wrong);
  EXPECT_EQ(state::BrowserPolicy.Value(), "{\"v\":2}");
  EXPECT_TRUE(log_.Contains("[browser policy update]: decode token resp failed! "));
}

// The gateway names its payload's type: a type URL with a line break in it stays inside the one
// entry that reports it, for every command that unpacks a payload.
TEST_F(MessagesTest, APayloadTypeWithALineBreakForgesNoLogEntry) {
  const std::string forged = "[ERRO] forged entry";
  for (const auto command : {::protocol::AUTH_TOKEN_RESP, ::protocol::INTERRUPT_USER,
                             ::protocol::BROWSER_POLICY_UPDATE}) {
    SCOPED_TRACE(::protocol::Commands_Name(command));
    for (const char* line_break : {"\n", "\r", "\r\n"}) {
      ::protocol::BaseCommand cmd;
      cmd.set_command(command);
      // The name after the slash is not the type any of the three handlers expects, so unpacking
      // fails and the error quotes the URL. The command is built by hand because PackFrom would
      // write a proper URL.
      cmd.mutable_data()->set_type_url("type.googleapis.com/protocol.Other" +
                                       std::string(line_break) + forged);
      ::protocol::ProtocolMsg envelope;
      envelope.mutable_data()->PackFrom(cmd);
      handleServerMessage(envelope.SerializeAsString(), hooks_);
    }
  }
  const std::string text = log_.Text();
  for (const char* raw : {"\n", "\r"}) {
    EXPECT_EQ(text.find(raw + forged), std::string::npos) << text;
  }
  // Three commands times one kind of break gives 3. The needles do not overlap, since in the CR LF
  // case the escaped \n stands between \r and the forged text.
  EXPECT_EQ(log_.Count("protocol.Other\\n" + forged), 3u) << text;
  EXPECT_EQ(log_.Count("protocol.Other\\r" + forged), 3u) << text;
  EXPECT_EQ(log_.Count("protocol.Other\\r\\n" + forged), 3u) << text;
  // Three commands times three kinds of break, with one entry each.
  EXPECT_EQ(log_.Count("decode token resp failed! mismatched message type: got "), 9u) << text;
}

TEST_F(MessagesTest, MalformedAndUnknownMessagesChangeNothing) {
  handleServerMessage("", hooks_);
  handleServerMessage(std::string("\xff\xff\xff\xff\x01", 5), hooks_);
  ::protocol::ProtocolMsg envelope_with_kick;
  ::protocol::KickoffUser kick;
  // The envelope parses, but it holds a KickoffUser where a command belongs, so this fails one
  // layer deeper than the bytes above.
  envelope_with_kick.mutable_data()->PackFrom(kick);
  handleServerMessage(envelope_with_kick.SerializeAsString(), hooks_);
  ::protocol::AuthTokenResp resp;
  // Both commands are well formed yet have no effect here, even though the payload is one the
  // token handler could read.
  Handle(::protocol::NO_BIZ_LOGIC, resp);
  Handle(::protocol::AUTH_TOKEN, resp);

  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Logout);
  EXPECT_EQ(state::BaselineItemCount.Value(), 0);
  EXPECT_TRUE(log_.Contains("[mgm channel msg]: recevie mgm channel msg, but msg length is zero"));
  EXPECT_TRUE(
      log_.Contains("[mgm channel msg]: recevie mgm channel msg, but cannot parse the msg: "));
  EXPECT_TRUE(
      log_.Contains("[mgm channel msg]: recevie mgm channel msg, but cannot decode the command: "
                    "Decode any data error!"));
  EXPECT_FALSE(log_.Contains("[token resp]"));
}

}  // namespace
}  // namespace brim::session
