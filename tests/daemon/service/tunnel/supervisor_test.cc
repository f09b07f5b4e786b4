#include "daemon/service/tunnel/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_host.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_pki.h"

namespace brim::tunnel {
namespace {

using constant::ConnectionState;
using namespace std::chrono_literals;

// Both the path the cli_path hook returns and the key under which the fake process host finds
// outputs, failures and recorded commands, so the two uses must stay the same string.
constexpr char kCli[] = "C:\\res\\cli\\OvBrimVPNService.exe";

std::string ReadFile(const std::string& path) { return testsupport::ReadFileText(path); }

// Waits (bounded) until VpnState holds `want`.
bool WaitForVpnState(ConnectionState want, std::chrono::milliseconds limit = 5s) {
  auto stream = state::VpnState.Observe();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The value is compared before waiting, so a state that already holds returns true at once. Each
  // wait gets just the time left until the deadline, so a series of other states cannot stretch
  // the limit.
  while (stream.Value() != want) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s || !stream.WaitNextFor(left)) return false;
  }
  return true;
}

void ResetState() {
  state::VpnState.Update(ConnectionState::Disconnected);
  state::VpnServerIp.Update("");
  state::DebugMode.Update(false);
  state::TunnelDeviceName.Set("");
  state::OvpnConfig.Set(model::Ovpn{});
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetState();
    dir_ = testsupport::MakeTempDir("supervisor");
    output_ = std::make_shared<platform::fake::FakeOutput>();
    fakes_.process.SetStartOutput(kCli, output_);
  }
  void TearDown() override {
    // The hooks point into this fixture and a run changes the shared state and writes below dir_,
    // so the supervisor has to go before either is cleaned up.
    supervisor_.reset();
    ResetState();
    std::error_code ec;
    // The overload with an error code does not report a failed removal by throwing, so a leftover
    // folder does not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }

  SupervisorHooks Hooks() {
    SupervisorHooks hooks;
    hooks.tunnel_process_running = [this] {
      ++listings_;
      return running_.load();
    };
    hooks.kill_tunnel_process = [this] {
      Record("kill");
      // Like taskkill: every executable of the image name ends.
      running_ = false;
      std::lock_guard lock(mutex_);
      for (auto& output : started_outputs_) output->Kill();
    };
    hooks.delete_adapter = [this] { Record("delete adapter"); };
    hooks.create_adapter = [this] { Record("create adapter"); };
    hooks.prepare_config = [this] {
      Record("prepare config");
      return dir_ + "/BrimTunConf.ovpn";
    };
    hooks.config_text = [] {
      return std::string(
          "client\n<cert>\nCERT\n</cert>\n<key>\nSECRET-KEY\n</key>\n"
          "<tls-auth>\nSECRET-TA\n</tls-auth>\n");
    };
    hooks.connection_log_path = [this] { return dir_ + "/BrimTun.log"; };
    hooks.cli_path = [] { return std::string(kCli); };
    return hooks;
  }

  Supervisor& Make(SupervisorHooks hooks) {
    supervisor_ =
        std::make_unique<Supervisor>(fakes_.host(), clock_, tasks_.AsSpawner(), std::move(hooks));
    return *supervisor_;
  }
  Supervisor& Make() { return Make(Hooks()); }

  // Starts the tunnel with `output` as the executable's output.
  void Start(const std::shared_ptr<platform::fake::FakeOutput>& output) {
    fakes_.process.SetStartOutput(kCli, output);
    // mutex_ must not be held here, as the hooks called during the start lock it themselves.
    supervisor_->StartTunnel();
    // Known to the kill hook from now on: a leftover kill during the start is
    // not for it.
    std::lock_guard lock(mutex_);
    started_outputs_.push_back(output);
  }

  void Record(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Returns a copy made under the lock, so a test can look through it while supervisor tasks go on
  // recording.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  testsupport::LogCapture log_;
  testsupport::ManualClock clock_;
  std::string dir_;
  std::shared_ptr<platform::fake::FakeOutput> output_;
  std::atomic<bool> running_{false};
  std::atomic<int> listings_{0};  // process listings asked for
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<platform::fake::FakeOutput>> started_outputs_;
  tasks::TaskGroup tasks_;  // the owner's: outlives the supervision
  std::unique_ptr<Supervisor> supervisor_;
};

// Follows one run through launch, connection, reconnection and disconnection, checking state,
// address, device name and log.
TEST_F(SupervisorTest, StartLaunchesTheExecutableAndFollowsItsOutput) {
  Make();
  Start(output_);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connecting);
  // An adapter left from before is deleted ahead of creating the new one. No kill comes first
  // because running_ is false.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"delete adapter", "create adapter", "prepare config"}));
  const auto commands = fakes_.process.CommandsFor(kCli);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].args, (std::vector<std::string>{"-w", dir_ + "/BrimTunConf.ovpn"}));

  // The device name is the fourth piece of the line when split at blanks (Open, TAP, device,
  // name), taken without its quotes.
  output_->Push("Open TAP device \"brimtun0\" opened");
  output_->Push("Contacting 198.18.0.1:1194");
  output_->Push("2024-03-05 14:07:10 EVENT: CONNECTED ifconfig gw=[198.19.0.1/] ok");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Connected));
  // Read without a further wait, so the reader has to publish the address no later than the
  // Connected state. The same goes for the device name, whose line came earlier.
  EXPECT_EQ(state::VpnServerIp.Value(), "198.19.0.1");
  EXPECT_EQ(state::TunnelDeviceName.Get(), "brimtun0");

  output_->Push("EVENT: RECONNECTING");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Reconnecting));
  // The same event that gave Connected from Connecting gives Reconnected when the state before it
  // is Reconnecting.
  output_->Push("EVENT: CONNECTED gw=[198.19.0.1/]");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Reconnected));
  output_->Push("EVENT: DISCONNECTED");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Disconnected));

  // These texts are matched character by character, spelling included, so a change of wording in
  // the supervisor has to be made here too.
  EXPECT_TRUE(log_.Contains("[INFO] Starting Tunnel process ~"));
  EXPECT_TRUE(log_.Contains("[INFO] Esatblishing VPN tunnel ~"));
  EXPECT_TRUE(log_.Contains("[INFO] VPN tunnel operation finish!"));
  EXPECT_TRUE(log_.Contains("[INFO] [openvpn connect]: device name: brimtun0"));
  EXPECT_TRUE(log_.Contains("[WARN] connected:-> 2024-03-05 14:07:10 EVENT: CONNECTED"));
  EXPECT_TRUE(log_.Contains("[WARN] Re connecting:-> EVENT: RECONNECTING"));
  EXPECT_TRUE(log_.Contains("[WARN] Re connected:-> EVENT: CONNECTED"));
  EXPECT_TRUE(log_.Contains("[INFO] [openvpn connect]:EVENT: DISCONNECTED"));
  EXPECT_TRUE(log_.Contains("[INFO] vpn服务端虚拟ip为:198.19.0.1"));
}

// The end of the output means a failure while a connection is still being made (Connecting,
// Reconnecting) and a plain disconnection once one stood (Connected, Reconnected). Disconnected
// and Failed are already final: they stay as they are and nothing is logged.
TEST_F(SupervisorTest, EndOfOutputDependsOnTheStateAtTheEnd) {
  struct Case {
    ConnectionState at_end;
    ConnectionState after;
    const char* logged;
  };
  const Case cases[] = {
      {ConnectionState::Connecting, ConnectionState::Failed,
       "[ERRO] Openvpn tunnel established failed! msg: EOF"},
      {ConnectionState::Reconnecting, ConnectionState::Failed,
       "[ERRO] Openvpn tunnel established failed! msg: EOF"},
      {ConnectionState::Connected, ConnectionState::Disconnected,
       "[WARN] VPN tunnel connected -> disconnected ~"},
      {ConnectionState::Reconnected, ConnectionState::Disconnected,
       "[WARN] VPN tunnel connected -> disconnected ~"},
      {ConnectionState::Disconnected, ConnectionState::Disconnected, nullptr},
      {ConnectionState::Failed, ConnectionState::Failed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(constant::ConnectionStateName(c.at_end)));
    // A new capture for each row, so text logged by an earlier row can neither satisfy this one
    // nor spoil the check for an empty log.
    testsupport::LogCapture log;
    state::VpnState.Update(c.at_end);
    // Calls the reader directly, without a supervisor. The reconnect callback may be null here
    // because the end of the output does not use it.
    OutputReader(nullptr, "").OnEnd("EOF");
    EXPECT_EQ(state::VpnState.Value(), c.after);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST_F(SupervisorTest, OutputLinesTable) {
  struct Case {
    const char* name;
    ConnectionState before;
    std::string line;
    ConnectionState after;
    std::string server_ip;  // VpnServerIp afterwards (it starts as "keep")
    std::string device;     // TunnelDeviceName afterwards (it starts as "keep")
    // What OnLine returns: false tells the caller to stop reading.
    bool goes_on;
    // Whether the line made the reader call its reconnect callback, which in a real run starts a
    // new time-out.
    bool reconnect_timeout;
  };
  const Case cases[] = {
      {"connected with gw", ConnectionState::Connecting, "EVENT: CONNECTED gw=[10.8.0.1/]",
       ConnectionState::Connected, "10.8.0.1", "keep", true, false},
      {"connected without gw keeps the ip", ConnectionState::Connecting, "EVENT: CONNECTED ok",
       ConnectionState::Connected, "keep", "keep", true, false},
      {"gw twice keeps the ip", ConnectionState::Connecting,
       "EVENT: CONNECTED gw=[10.8.0.1/] gw=[10.8.0.9/]", ConnectionState::Connected, "keep", "keep",
       true, false},
      {"gw without an address empties the ip", ConnectionState::Connecting,
       "EVENT: CONNECTED gw=[]", ConnectionState::Connected, "", "keep", true, false},
      {"a number too long for a dotted quad is skipped", ConnectionState::Connecting,
       "EVENT: CONNECTED gw=1234.1.1.1 then 10.0.0.7", ConnectionState::Connected, "10.0.0.7",
       "keep", true, false},
      {"connected while connected changes nothing", ConnectionState::Connected, "EVENT: CONNECTED",
       ConnectionState::Connected, "keep", "keep", true, false},
      {"reconnecting while connecting changes nothing", ConnectionState::Connecting,
       "EVENT: RECONNECTING", ConnectionState::Connecting, "keep", "keep", true, false},
      {"reconnecting while reconnected", ConnectionState::Reconnected, "EVENT: RECONNECTING",
       ConnectionState::Reconnecting, "keep", "keep", true, true},
      {"disconnected from any state", ConnectionState::Reconnecting, "x EVENT: DISCONNECTED",
       ConnectionState::Disconnected, "keep", "keep", true, false},
      {"thread finished ends the reader", ConnectionState::Connected, "Thread finished",
       ConnectionState::Connected, "keep", "keep", false, false},
      {"device name with quotes: the fourth piece of the line", ConnectionState::Connecting,
       "Open TAP device \"Tarnwick ZTNA Client Adapter\"", ConnectionState::Connecting, "keep",
       "Tarnwick", true, false},
      {"a time stamp first moves the fourth piece", ConnectionState::Connecting,
       "12:00 Open TAP device brimtun0", ConnectionState::Connecting, "keep", "device", true,
       false},
      {"nothing after the marker names an empty device", ConnectionState::Connecting,
       "Open TAP device ", ConnectionState::Connecting, "keep", "", true, false},
      {"doubled blank makes an empty fourth piece", ConnectionState::Connecting,
       "Open TAP device  name", ConnectionState::Connecting, "keep", "", true, false},
      {"matching is case-sensitive", ConnectionState::Connecting, "event: connected gw=1.1.1.1",
       ConnectionState::Connecting, "keep", "keep", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::VpnState.Update(c.before);
    // Starting from "keep" separates a value left alone from one that was set to empty, which the
    // rows with gw=[] and the nameless device need.
    state::VpnServerIp.Update("keep");
    state::TunnelDeviceName.Set("keep");
    bool reconnect = false;
    // The callback has to run inside OnLine, since the flag is read right after it returns.
    OutputReader reader([&] { reconnect = true; }, "");
    EXPECT_EQ(reader.OnLine(c.line), c.goes_on);
    EXPECT_EQ(state::VpnState.Value(), c.after);
    EXPECT_EQ(state::VpnServerIp.Value(), c.server_ip);
    EXPECT_EQ(state::TunnelDeviceName.Get(), c.device);
    EXPECT_EQ(reconnect, c.reconnect_timeout);
  }
}

TEST_F(SupervisorTest, HostileOutputCannotForgeLogEntries) {
  state::VpnState.Update(ConnectionState::Connecting);
  // The remotes come from the gateway.
  model::Ovpn config;
  config.Remotes = {{"gw.example\n[ERRO] forged remote", 1194, "udp"}};
  state::OvpnConfig.Set(config);
  OutputReader reader(nullptr, "");
  reader.OnLine("Contacting x\r[ERRO] forged\rEVENT: CONNECTED gw=[10.1.1.1/]");
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connected);
  EXPECT_FALSE(log_.Contains("\r[ERRO] forged")) << log_.Text();
  EXPECT_TRUE(log_.Contains("\\r[ERRO] forged"));
  EXPECT_FALSE(log_.Contains("\n[ERRO] forged remote")) << log_.Text();
  EXPECT_TRUE(
      log_.Contains("[WARN] [openvpn connect]: Local VPN remote addr "
                    "-> [{gw.example\\n[ERRO] forged remote 1194 "
                    "udp}]"));
}

// Only complete lines of standard output drive the tunnel; standard error goes
// to the log.
TEST_F(SupervisorTest, OutputThatIsNoCompleteLineOfStandardOutputDrivesNothing) {
  using platform::OutputStream;
  using Chunk = platform::fake::FakeOutput::Chunk;
  const std::string over_cap(platform::kMaxOutputLine, 'a');
  struct Case {
    const char* name;
    std::vector<Chunk> writes;
    ConnectionState at_end;
    std::string server_ip;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
    std::size_t cut_lines = 0;  // "bytes dropped" entries
  };
  const Case cases[] = {
      {"an event on standard error only",
       {{OutputStream::kErr, "EVENT: CONNECTED gw=[10.9.9.9/]\r[ERRO] forged\n"}},
       ConnectionState::Failed,
       "",
       {"[WARN] [openvpn stderr]:EVENT: CONNECTED gw=[10.9.9.9/]\\r[ERRO] "
        "forged",
        "[ERRO] Openvpn tunnel established failed! msg: EOF"},
       {"\r[ERRO] forged"}},
      {"an event without its line feed at the end",
       {{OutputStream::kOut, "Contacting x\nEVENT: CONNECTED gw=[10.8.0.1/]"}},
       ConnectionState::Failed,
       "",
       {"[ERRO] Openvpn tunnel established failed! msg: EOF"},
       {"connected:->"}},
      {"an event past the cap of a long line; the next line is read whole",
       {{OutputStream::kOut, over_cap + "EVENT: CONNECTED\n"},
        {OutputStream::kOut, "EVENT: CONNECTED gw=[10.8.0.1/]\n"}},
       ConnectionState::Disconnected,
       "10.8.0.1",
       {"[WARN] [openvpn connect]: a line longer than 65536 bytes, the last 16 "
        "bytes dropped",
        "[WARN] connected:-> EVENT: CONNECTED gw=[10.8.0.1/]",
        "[WARN] VPN tunnel connected -> disconnected ~"},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    Make();
    Start(std::make_shared<platform::fake::FakeOutput>(c.writes, 0));
    // The end of the output comes after every line: its state change is the
    // last thing done.
    ASSERT_TRUE(WaitForVpnState(c.at_end));
    EXPECT_EQ(state::VpnServerIp.Value(), c.server_ip);
    for (const auto& text : c.logged) EXPECT_TRUE(log.Contains(text)) << text << "\n" << log.Text();
    for (const auto& text : c.not_logged) EXPECT_FALSE(log.Contains(text)) << text;
    EXPECT_EQ(log.Count("bytes dropped"), c.cut_lines);
  }
}

TEST_F(SupervisorTest, NoConnectionWithinSixtyChecksFailsAndKills) {
  Make();
  Start(output_);
  output_->Push("Contacting 198.18.0.1:1194");
  // The first check is made at once, the 60th 59 seconds later.
  EXPECT_EQ(clock_.TimerDeadlines(), (std::vector<std::chrono::milliseconds>{59s}));
  clock_.Advance(58s);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connecting);
  clock_.Advance(1s);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Failed);
  ASSERT_TRUE(testsupport::Eventually([&] { return Events().back() == "delete adapter"; }));
  EXPECT_TRUE(output_->Killed());
  auto events = Events();
  EXPECT_EQ(events.back(), "delete adapter");
  EXPECT_EQ(events[events.size() - 2], "kill");
  // The reader sees the end of the killed output and leaves Failed as it is.
  EXPECT_TRUE(testsupport::Eventually([&] { return supervisor_->RunningTasks() == 0; }));
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Failed);
  EXPECT_TRUE(log_.Contains("[ERRO] Openvpn process has been stopped due to connecting time out!"));
}

TEST_F(SupervisorTest, ConnectingBeforeTheLastCheckEndsTheTimeOut) {
  Make();
  Start(output_);
  clock_.Advance(58s);
  output_->Push("EVENT: CONNECTED gw=[10.8.0.1/]");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Connected));
  clock_.Advance(1s);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(supervisor_->RunningTasks(), 1u);  // only the reader
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connected);
  EXPECT_FALSE(output_->Killed());
}

TEST_F(SupervisorTest, AFailedReconnectionTimesOutAndKills) {
  Make();
  Start(output_);
  output_->Push("EVENT: CONNECTED gw=[10.8.0.1/]");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Connected));
  clock_.Advance(30s);
  output_->Push("EVENT: RECONNECTING");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Reconnecting));
  // The reconnection's own time-out replaces the launch's.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return clock_.TimerDeadlines() == std::vector<std::chrono::milliseconds>{89s}; }));
  clock_.Advance(29s);  // the launch's time-out would have come here
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Reconnecting);
  EXPECT_FALSE(output_->Killed());
  clock_.Advance(30s);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Failed);
  EXPECT_TRUE(output_->Killed());
  EXPECT_TRUE(log_.Contains("[ERRO] Openvpn process has been stopped due to connecting time out!"));
}

// Each reconnection replaces the time-out before it: none needs a thread,
// however many come.
TEST_F(SupervisorTest, ReconnectionsCostNoThreadEach) {
  constexpr int kPairs = 3000;
  Make();
  Start(output_);
  output_->Push("EVENT: CONNECTED gw=[10.8.0.1/]");
  for (int i = 0; i < kPairs; ++i) {
    output_->Push("EVENT: RECONNECTING");
    output_->Push("EVENT: CONNECTED gw=[10.8.0.1/]");
  }
  output_->Push("EVENT: RECONNECTING");
  output_->Push("Open TAP device all-read");  // read last: everything before it
                                              // was handled
  ASSERT_TRUE(
      testsupport::Eventually([] { return state::TunnelDeviceName.Get() == "all-read"; }, 60s));
  EXPECT_EQ(supervisor_->RunningTasks(), 1u);  // the reader
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Reconnecting);
  clock_.Advance(59s);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Failed);
  EXPECT_TRUE(output_->Killed());
}

// Without a timer there is no time-out to end a run that never connects: the
// run is ended.
TEST_F(SupervisorTest, ATimeOutThatCannotBeSetEndsTheRun) {
  Make();
  clock_.RefuseTimers(true);
  Start(output_);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Failed);
  EXPECT_TRUE(fakes_.process.CommandsFor(kCli).empty());
  EXPECT_TRUE(
      log_.Contains("[ERRO] Openvpn tunnel established failed! msg: connect time-out not "
                    "set: no timer thread"))
      << log_.Text();

  clock_.RefuseTimers(false);
  auto output = std::make_shared<platform::fake::FakeOutput>();
  Start(output);
  output->Push("EVENT: CONNECTED gw=[10.8.0.1/]");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Connected));
  clock_.RefuseTimers(true);
  output->Push("EVENT: RECONNECTING");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Failed));
  EXPECT_TRUE(testsupport::Eventually([&] { return output->Killed(); }));
  EXPECT_TRUE(
      log_.Contains("[ERRO] Openvpn reconnection cannot be watched, stopping it: "
                    "connect time-out not set"));
}

TEST_F(SupervisorTest, ASecondStartIsRefusedWhileTheFirstHoldsTheLock) {
  Make();
  running_ = true;  // a leftover executable: the first start pauses after killing it
  std::thread first([&] { Start(output_); });
  // The sleeper shows that the first start has reached its pause and holds the lock. Without this
  // wait the second start might take the lock first.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Has to return at once instead of waiting for the lock: the clock moves only after this call,
  // so a blocking second start would never come back.
  supervisor_->StartTunnel();
  EXPECT_TRUE(log_.Contains("[ERRO] Try get tunnel operation lock failed, do notiong~"));
  clock_.Advance(2s);
  first.join();
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connecting);
  // One command proves that the refused start launched nothing, neither at once nor after the
  // first had finished.
  EXPECT_EQ(fakes_.process.CommandsFor(kCli).size(), 1u);
}

TEST_F(SupervisorTest, StartCleansLeftoversAndResetsTheState) {
  struct Case {
    const char* name;
    ConnectionState before;
    bool running;
    bool launches;
    // Listed again after a kill, which may have failed; without one, nothing can have started
    // since the first listing.
    int listings;
  };
  const Case cases[] = {
      {"connected with a running executable: killed, then a new run", ConnectionState::Connected,
       true, true, 2},
      {"connecting without an executable: reset, then a new run", ConnectionState::Connecting,
       false, true, 1},
      {"failed with a running executable: cleaned, then a new run", ConnectionState::Failed, true,
       true, 2},
      {"disconnected without an executable: a new run", ConnectionState::Disconnected, false, true,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    fakes_.process.ClearCommands();
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    state::VpnState.Update(c.before);
    running_ = c.running;
    listings_ = 0;
    auto output = std::make_shared<platform::fake::FakeOutput>();
    std::thread start([&] { Start(output); });
    if (c.running) {
      ASSERT_TRUE(clock_.Step(2s, 1));
    }
    start.join();
    EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connecting);
    EXPECT_EQ(fakes_.process.CommandsFor(kCli).size(), c.launches ? 1u : 0u);
    EXPECT_EQ(listings_.load(), c.listings);
    if (c.running) {
      EXPECT_EQ(Events().front(), "kill");
    }
    output->Kill();
  }
}

TEST_F(SupervisorTest, StartWhileARunIsUnderWayDoesNothing) {
  // The executable survives the leftover kill and the state sync still finds it: a run is under
  // way.
  state::VpnState.Update(ConnectionState::Connected);
  SupervisorHooks hooks = Hooks();
  hooks.tunnel_process_running = [this] {
    ++listings_;
    return true;
  };
  hooks.kill_tunnel_process = [this] { Record("kill"); };
  Make(hooks);
  std::thread start([&] { supervisor_->StartTunnel(); });
  ASSERT_TRUE(clock_.Step(2s, 1));
  start.join();
  EXPECT_TRUE(
      log_.Contains("[INFO] Establishing VPN tunnel is already on processing, do nothing ~"));
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connected);
  EXPECT_TRUE(fakes_.process.CommandsFor(kCli).empty());
  EXPECT_EQ(Events(), (std::vector<std::string>{"kill", "delete adapter"}));
  EXPECT_EQ(listings_.load(), 2);
}

TEST_F(SupervisorTest, AnExecutableThatCannotStartFailsTheRun) {
  Make();
  fakes_.process.SetFailure(kCli, MakeError("program not found: OvBrimVPNService.exe", 2));
  supervisor_->StartTunnel();
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Failed));
  EXPECT_TRUE(
      log_.Contains("[ERRO] Openvpn tunnel established failed! msg: "
                    "program not found: OvBrimVPNService.exe"));
}

// The owner refuses new tasks once its stop is requested: a run nobody would read is ended at
// once instead of hanging in Connecting.
TEST_F(SupervisorTest, ARunWhoseReaderTheOwnerRefusesIsEndedAtOnce) {
  Make();
  tasks_.RequestStop();
  Start(output_);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Failed);
  EXPECT_TRUE(output_->Killed());
  EXPECT_TRUE(log_.Contains("[ERRO] Openvpn tunnel established failed! msg: no output reader"));
  EXPECT_EQ(supervisor_->RunningTasks(), 0u);
}

TEST_F(SupervisorTest, ThreadFinishedThenExitLeavesTheState) {
  Make();
  Start(output_);
  output_->Push("EVENT: CONNECTED gw=[10.8.0.1/]");
  // This line stops the reader for good. The exit that follows therefore does not turn Connected
  // into Disconnected, as an end of output met while reading would.
  output_->Push("Thread finished");
  output_->Push("EVENT: DISCONNECTED");  // never read
  output_->Finish(0);
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Connected));
  clock_.Advance(1s);  // the time-out, if it still waits, sees Connected and ends
  EXPECT_TRUE(testsupport::Eventually([&] { return supervisor_->RunningTasks() == 0; }));
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connected);
}

TEST_F(SupervisorTest, AnOlderRunNeverFailsANewerOne) {
  Make();
  auto first = std::make_shared<platform::fake::FakeOutput>();
  Start(first);
  clock_.Advance(30s);
  supervisor_->StopTunnel();  // kills the first executable
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Disconnected);
  auto second = std::make_shared<platform::fake::FakeOutput>();
  Start(second);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connecting);
  // 30 more seconds: the first run's 60 checks are over, the second's are not.
  clock_.Advance(30s);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Connecting);
  EXPECT_FALSE(second->Killed());
  // The second run's own time-out still applies.
  clock_.Advance(29s);
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Failed);
  EXPECT_TRUE(second->Killed());
}

TEST_F(SupervisorTest, StopEndsTheExecutableDeletesTheAdapterAndDisconnects) {
  Make();
  Start(output_);
  output_->Push("EVENT: CONNECTED gw=[10.8.0.1/]");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Connected));
  supervisor_->StopTunnel();
  EXPECT_EQ(state::VpnState.Value(), ConnectionState::Disconnected);
  EXPECT_TRUE(output_->Killed());
  auto events = Events();
  // Guards the index below, which would wrap around to a huge number with fewer than two events.
  ASSERT_GE(events.size(), 2u);
  // The executable is ended before the adapter it uses is deleted.
  EXPECT_EQ(events[events.size() - 2], "kill");
  EXPECT_EQ(events.back(), "delete adapter");
  EXPECT_TRUE(log_.Contains("[INFO] Stopping windows ovpn tunnel process."));
}

TEST_F(SupervisorTest, DebugModeWritesTheConnectionLogWithoutKeyMaterial) {
  state::DebugMode.Update(true);
  Make();
  Start(output_);
  output_->Push("Contacting 198.18.0.1:1194");
  output_->Push("EVENT: CONNECTED gw=[10.8.0.1/]");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Connected));
  const std::string log = ReadFile(dir_ + "/BrimTun.log");
  EXPECT_EQ(log.rfind("\n\n======== Openvpn Connection logs: ", 0), 0u) << log;
  EXPECT_NE(log.find(" ========\n\n\n\n[openvpn "
                     "Config]:\nclient\n<cert>\nCERT\n</cert>\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_NE(log.find("\n\n[connection logs]:\n[openvpn connect]:Contacting "
                     "198.18.0.1:1194\n"
                     "[openvpn connect]:EVENT: CONNECTED gw=[10.8.0.1/]\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::filesystem::status(dir_ + "/BrimTun.log").permissions() &
                std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

// A step that holds whoever comes until the test lets it go.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// The service's stop: a start in flight, wherever it is held up, gives up
// before it makes the adapter or launches, the stop then ends the executable
// and deletes the adapter, and no start comes after.
TEST_F(SupervisorTest, AStartInFlightAtTheStopForGoodLaunchesNothing) {
  const std::string kPause = "the pause after a leftover";
  const std::string kDelete = "delete adapter";
  const std::string kCreate = "create adapter";
  for (const std::string& held_in : {kPause, kDelete, kCreate}) {
    SCOPED_TRACE(held_in);
    testsupport::LogCapture log;
    fakes_.process.ClearCommands();
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    state::VpnState.Update(ConnectionState::Disconnected);
    Gate gate;
    SupervisorHooks hooks = Hooks();
    if (held_in == kDelete) {
      hooks.delete_adapter = [&] {
        Record(kDelete);
        if (!supervisor_->StoppingForGood()) gate.Pass();
      };
    } else if (held_in == kCreate) {
      hooks.create_adapter = [&] {
        Record(kCreate);
        gate.Pass();
      };
    }
    Make(hooks);
    running_ = held_in == kPause;
    std::thread start([&] { Start(output_); });
    if (held_in == kPause) {
      ASSERT_TRUE(clock_.WaitForSleepers(1));
    } else {
      ASSERT_TRUE(gate.WaitEntered());
    }
    std::thread stop([&] { supervisor_->StopForGood(); });
    ASSERT_TRUE(testsupport::Eventually([&] { return supervisor_->StoppingForGood(); }));
    gate.Open();
    clock_.Advance(2s);  // (the stop ends the pause itself; this only keeps a
                         // fault from hanging)
    start.join();
    stop.join();

    EXPECT_TRUE(fakes_.process.CommandsFor(kCli).empty());
    auto events = Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "kill");
    EXPECT_EQ(events.back(), kDelete);
    EXPECT_EQ(std::count(events.begin(), events.end(), kCreate), held_in == kCreate ? 1 : 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "prepare config"), 0);
    EXPECT_EQ(state::VpnState.Value(), ConnectionState::Disconnected);
    EXPECT_TRUE(log.Contains("[WARN] The service is stopping, no tunnel is started ~"));

    supervisor_->StartTunnel();
    EXPECT_TRUE(fakes_.process.CommandsFor(kCli).empty());
    EXPECT_EQ(Events(), events);
    EXPECT_EQ(log.Count("The service is stopping, no tunnel is started ~"), 2u);
  }
}

TEST_F(SupervisorTest, StopForGoodEndsARunningTunnelAndItsTimeOut) {
  Make();
  Start(output_);
  output_->Push("EVENT: CONNECTED gw=[10.8.0.1/]");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Connected));
  output_->Push("EVENT: RECONNECTING");
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Reconnecting));
  supervisor_->StopForGood();
  EXPECT_TRUE(output_->Killed());
  EXPECT_EQ(Events().back(), "delete adapter");
  EXPECT_TRUE(clock_.WaitForTimers(0));
  // The reader sees the end of the killed output.
  ASSERT_TRUE(WaitForVpnState(ConnectionState::Failed));
  EXPECT_TRUE(testsupport::Eventually([&] { return supervisor_->RunningTasks() == 0; }));
}

TEST(ConnectionLogTest, HeadLeavesOutKeyBlocksOnly) {
  const std::string head = ConnectionLogHead(
      "2024-03-05 14:07:09", "client\n<ca>\nCA\n</ca>\n<tls-crypt>\nTC\n</tls-crypt>\n");
  EXPECT_EQ(head,
            "\n\n======== Openvpn Connection logs: 2024-03-05 14:07:09 ========\n\n"
            "\n\n[openvpn "
            "Config]:\nclient\n<ca>\nCA\n</ca>\n<tls-crypt>\n</tls-crypt>\n"
            "\n\n[connection logs]:\n");
}

}  // namespace
}  // namespace brim::tunnel
