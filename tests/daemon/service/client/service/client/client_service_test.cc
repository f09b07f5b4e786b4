#include "daemon/service/client/service/client_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/logger/logger.h"
#include "daemon/service/client/service/security_service.h"
#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "tests/support/eventually.h"
#include "tests/support/test_pki.h"

namespace brim::service {
namespace {

using constant::UserLoginState;

class ClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("brim-client-service");
    log_path_ = dir_ + "/core.log";
    logger::ResetLoggerFile(log_path_, {});
    logger::SetLevel(logger::Level::kDebug);
    state::ResourceDir.Set("");
    state::ServerAddress.Set("");
    state::ServerPort.Set(0);
    state::LoginState.Update(UserLoginState::Logout);
    hooks_ = {
        .init_adapter = [this] { ++adapter_setups_; },
        .wait_for_process =
            [this](int pid, const std::stop_token&) {
              waited_pid_ = pid;
              ++waiters_;
            },
        .report_browser_log = [this](const ::client::LogMsg& msg) { reported_ = msg.message(); },
        .spawn = tasks_.AsSpawner()};
  }
  void TearDown() override {
    logger::ResetToStderr();
    std::filesystem::remove_all(dir_);
  }
  std::string Log() {
    std::ifstream in(log_path_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The hooks run on tasks of their own, started before the call returns: once none runs, every
  // hook the call set off has run.
  bool Settle() {
    return testsupport::Eventually([this] { return tasks_.Running() == 0; });
  }

  std::string dir_;
  std::string log_path_;
  std::atomic<int> adapter_setups_{0};
  std::atomic<int> waiters_{0};
  std::atomic<int> waited_pid_{0};
  std::string reported_;
  ClientServiceHooks hooks_;
  ProcessWaiters process_waiters_;
  tasks::TaskGroup tasks_;  // last: its tasks end before the members they touch go
};

::client::ClientServiceOption Option(const std::string& dir, int pid) {
  ::client::ClientServiceOption o;
  o.set_resourcedir(dir);
  o.set_pid(pid);
  return o;
}

::client::ServerAddress Address(const std::string& server, int port) {
  ::client::ServerAddress a;
  a.set_server(server);
  a.set_port(port);
  return a;
}

TEST_F(ClientServiceTest, CommandTable) {
  struct Case {
    const char* name;
    std::function<::client::BasicResponse()> call;
    int code;
    const char* message;
    std::vector<std::string> log_lines;  // each a whole line after the time stamp
    std::vector<std::string> absent;     // text that must not be logged
  };
  std::vector<Case> cases = {
      {"option without directory",
       [this] { return SetClientServiceOption(Option("", 4321), hooks_, process_waiters_); },
       502,
       "ResourceDir不能为空",
       {"[INFO] [client message][client]: Set client service option",
        "[ERRO] Resource dir cannot be null"},
       {"Client process pid"}},
      {"option with directory and pid",
       [this] {
         return SetClientServiceOption(Option("C:\\Program Files\\QorPylon\\res", 4321), hooks_,
                                       process_waiters_);
       },
       200,
       "设置ConfigPath成功",
       {"[INFO] Resource dir: C:\\Program Files\\QorPylon\\res",
        "[WARN] [client message][client]: Client process pid is -> 4321"},
       {}},
      {"empty server and port 0",
       [] { return SetServerAddress(Address("", 0)); },
       502,
       "服务器地址不能为空",
       {"[INFO] [client message][client]: Set server address",
        "[ERRO] [client message][client]: Server address cannot be empty"},
       {"Server port cannot be empty"}},
      {"port 0",
       [] { return SetServerAddress(Address("gw.example.test", 0)); },
       502,
       "服务器端口不能为空",
       {"[ERRO] [client message][client]: Server port cannot be empty"},
       {}},
      {"negative port accepted",
       [] { return SetServerAddress(Address("gw.example.test", -5)); },
       200,
       "设置服务器地址成功",
       {"[INFO] [client message][client]: Server address: gw.example.test",
        "[INFO] [client message][client]: Server port: -5"},
       {}},
      {"debug mode",
       [] {
         ::client::DebugMode m;
         m.set_enable(false);
         return SetDebugMode(m);
       },
       200,
       "设置Debug模式成功",
       {"[INFO] [client message][client]: Set Debug Mode: false"},
       {}},
      {"browser log while logging in",
       [this] {
         state::LoginState.Update(UserLoginState::LogingIn);
         ::client::LogMsg m;
         m.set_message("blocked site");
         return ReportLogMsg(m, hooks_);
       },
       502,
       "用户尚未登录，浏览器日志未报送",
       {},
       {"Report Log Message"}},
      {"browser log while logged in",
       [this] {
         state::LoginState.Update(UserLoginState::Login);
         ::client::LogMsg m;
         m.set_msgtype(::client::LogMsg::BROWSER_ACCESS_LOG);
         m.set_message("visited portal");
         return ReportLogMsg(m, hooks_);
       },
       200,
       "上报消息成功",
       {"[INFO] [client message][client]: Report Log Message, Type -> BROWSER_ACCESS_LOG , "
        "MessageType -> ",
        "visited portal"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(log_path_, std::ios::trunc).close();
    logger::ResetLoggerFile(log_path_, {});
    auto response = c.call();
    EXPECT_EQ(response.code(), c.code);
    EXPECT_EQ(response.message(), c.message);
    auto log = Log();
    for (const auto& line : c.log_lines) {
      EXPECT_NE(log.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << log;
    }
    for (const auto& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << log;
  }
}

TEST_F(ClientServiceTest, OptionStartsAdapterSetupAndWaiterOnlyWhenAsked) {
  SetClientServiceOption(Option("", 77), hooks_, process_waiters_);
  EXPECT_EQ(state::ResourceDir.Get(), "") << "nothing stored";

  EXPECT_EQ(SetClientServiceOption(Option("/opt/res", 0), hooks_, process_waiters_).code(), 200);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(state::ResourceDir.Get(), "/opt/res");
  EXPECT_EQ(adapter_setups_, 1);
  EXPECT_EQ(waiters_, 0) << "no pid, no waiter";

  EXPECT_EQ(SetClientServiceOption(Option("/opt/res2", 991), hooks_, process_waiters_).code(), 200);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(adapter_setups_, 2) << "every call starts another adapter set-up";
  EXPECT_EQ(waiters_, 1) << "only calls with a pid start a waiter";
  EXPECT_EQ(waited_pid_, 991);
}

TEST_F(ClientServiceTest, ServerAddressStoredAndRead) {
  EXPECT_EQ(SetServerAddress(Address("", 0)).code(), 502);
  EXPECT_EQ(state::ServerAddress.Get(), "");
  EXPECT_EQ(SetServerAddress(Address("10.1.2.3", 8443)).code(), 200);
  auto read = GetServerAddress();
  EXPECT_EQ(read.server(), "10.1.2.3");
  EXPECT_EQ(read.port(), 8443);
  EXPECT_NE(Log().find("[INFO] [client message][client]: Get server address\n"), std::string::npos);
  state::PortalAddress.Set("https://portal.example.test");
  EXPECT_EQ(GetPortalAddress().address(), "https://portal.example.test");
  EXPECT_NE(Log().find("[INFO] [client message][client]: Get portal address\n"), std::string::npos);
}

TEST_F(ClientServiceTest, DebugModeUpdatesEvenWithSameValue) {
  // The value is already false before the stream opens, so the call below changes nothing. The
  // stream yields within its one-second limit only if equal values are published too.
  state::DebugMode.Update(false);
  auto stream = state::DebugMode.Observe();
  ::client::DebugMode m;
  m.set_enable(false);
  EXPECT_EQ(SetDebugMode(m).code(), 200);
  auto next = stream.WaitNextFor(std::chrono::seconds(1));
  ASSERT_TRUE(next.has_value()) << "an update reaches observers";
  EXPECT_FALSE(*next);
}

TEST_F(ClientServiceTest, BrowserLogForwardedOnlyWhenLoggedIn) {
  ::client::LogMsg m;
  m.set_message("x");
  state::LoginState.Update(UserLoginState::LogingIn);
  ReportLogMsg(m, hooks_);
  EXPECT_EQ(reported_, "");
  state::LoginState.Update(UserLoginState::Login);
  ReportLogMsg(m, hooks_);
  EXPECT_EQ(reported_, "x");
}

TEST_F(ClientServiceTest, QueriesAndLock) {
  platform::fake::FakeHost fakes;
  // Declared after fakes, so it is destroyed first, while the fake host still exists.
  platform::ScopedHost scoped(fakes.host());
  platform::NetAdapter eth;
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  eth.hardware_address = std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6);
  eth.up = true;
  eth.ipv4 = {"192.168.3.4"};
  fakes.network.SetAdapters({eth});

  // With an empty cache the system name and machine id stay empty but the MAC is still filled, so
  // it comes from the adapter list and not from the cache.
  state::DeviceInfoCache.Set({});
  auto before = GetBrowserRelatedInfo();
  EXPECT_EQ(before.os(), "");
  EXPECT_EQ(before.machine_id(), "");
  EXPECT_EQ(before.mac(), "00:1a:2b:3c:4d:5e");

  // The values are positional: system, device id, CPU usage, CPU description, memory usage. The
  // second one is returned as machine_id here and as deviceid by GetDeviceInfo.
  state::DeviceInfoCache.Set({"windows_10_64", "abc123", "1.00", "CPU", "50.00"});
  state::VpnClientIp.Set("10.8.0.6");
  state::UserName.Set("lin");
  state::FullName.Set("Lin Wei");
  state::HostName.Set("DESK-1");
  state::Mobile.Set("13800000000");
  auto info = GetBrowserRelatedInfo();
  EXPECT_EQ(info.os(), "windows_10_64");
  EXPECT_EQ(info.machine_id(), "abc123");
  EXPECT_EQ(info.virtual_ip(), "10.8.0.6");
  EXPECT_EQ(info.user_name(), "lin");
  EXPECT_EQ(info.full_name(), "Lin Wei");
  EXPECT_EQ(info.host_name(), "DESK-1");
  EXPECT_EQ(info.mobile(), "13800000000");

  auto device = GetDeviceInfo();
  EXPECT_EQ(device.os(), "windows_10_64");
  EXPECT_EQ(device.deviceid(), "abc123");
  EXPECT_EQ(device.cpuusage(), "1.00");
  EXPECT_EQ(device.cpuinfo(), "CPU");
  EXPECT_EQ(device.memusage(), "50.00");
  EXPECT_NE(Log().find("[INFO] [client message][client]: Get device info \n"), std::string::npos);

  EXPECT_TRUE(RequireLock().success());
  // Repeated with no release in between: an earlier success must not make a later request fail.
  EXPECT_TRUE(RequireLock().success());
  state::WebToken.Set("2DYiVtse6TuhfRwHt5ccDb");
  EXPECT_EQ(GetSecurityToken().token(), "2DYiVtse6TuhfRwHt5ccDb");
}

}  // namespace
}  // namespace brim::service
