#include "daemon/service/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "daemon/logger/logger.h"
#include "platform/fake/fake_host.h"
#include "tests/support/file_text.h"
#include "tests/support/test_pki.h"

namespace brim::service {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) { return testsupport::ReadFileText(path); }

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("service-host");
    log_ = (fs::path(dir_) / "BrimClientCoreService.log").string();
    logger::ResetLoggerFile(log_, logger::Settings{});
  }
  void TearDown() override {
    logger::ResetToStderr();
    SetServeFunction(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Log() { return ReadFile(log_); }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  std::string dir_;
  std::string log_;
};

TEST_F(ServiceHostTest, InteractiveSessionReturnsWithoutRunningTheDispatcher) {
  fakes_.system.SetInteractive(true);
  StartService();
  EXPECT_EQ(fakes_.service.RunCalls(), 0);
  EXPECT_NE(Log().find("[INFO] Starting windows client service .\n"), std::string::npos);
}

TEST_F(ServiceHostTest, DispatcherFailureIsLoggedWithItsReason) {
  fakes_.service.SetRunFailure(
      MakeError("The service process could not connect to the service controller.", 1063));
  createWindowsService();
  EXPECT_EQ(fakes_.service.RunCalls(), 1);
  EXPECT_NE(Log().find("[ERRO] Brim client windows service create failed, reason:The service "
                       "process could not connect to the service controller.\n"),
            std::string::npos)
      << Log();
}

TEST_F(ServiceHostTest, UnknownSessionTypeEndsTheProcessWithAFatalEntry) {
  // Forking a process that has threads can deadlock the child on a lock another thread held,
  // so the child is a fresh run of this test; it logs to stderr where the parent can read it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  logger::ResetToStderr();
  fakes_.system.SetInteractive(MakeError("OpenProcessToken: access denied", 5));
  EXPECT_EXIT(
      {
        logger::ResetToStderr();
        createWindowsService();
      },
      ::testing::ExitedWithCode(1),
      "\\[FATA\\] failed to determine if we are running in an interactive session");
}

TEST_F(ServiceHostTest, StopNoteThatCannotBeWrittenIsAWarningAndTheStopGoesOn) {
  fakes_.process.SetProgramOutput("taskkill.exe", platform::ProcessOutput{0, "SUCCESS", "", false});
  fakes_.event_log.SetFailure(MakeError("The event log file is full.", 1502));
  stopServer();
  EXPECT_NE(Log().find("[WARN] Event log note failed: The event log file is full.\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(fakes_.process.CommandsFor("taskkill.exe").size(), 1u);

  // A host without an event log stops the same, silently.
  platform::Host without = fakes_.host();
  without.event_log = nullptr;
  platform::ScopedHost scoped(without);
  stopServer();
  EXPECT_EQ(fakes_.process.CommandsFor("taskkill.exe").size(), 2u);
  EXPECT_TRUE(fakes_.event_log.Entries().empty());
}

// The start-up sequence leaves tasks running that may reach the platform after the test, so
// this test's fakes live as long as the process.
class ServiceRunTest : public ServiceHostTest {
 protected:
  static platform::fake::FakeHost& Lasting() {
    static auto* fakes = new platform::fake::FakeHost();
    return *fakes;
  }
  platform::fake::FakeHost& fakes_ = Lasting();
  platform::ScopedHost lasting_scope_{Lasting().host()};
};

TEST_F(ServiceRunTest, StartRunsStartUpAndServeAndStopEndsTheTunnelExecutable) {
  std::atomic<bool> served{false};
  SetServeFunction([&served] { served = true; });
  fakes_.process.SetProgramOutput("taskkill.exe", platform::ProcessOutput{0, "SUCCESS", "", false});

  std::thread dispatcher([] { createWindowsService(); });
  ASSERT_TRUE(fakes_.service.WaitUntilRunning(std::chrono::seconds(5)));
  for (int i = 0; i < 1000 && !served; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(served);
  EXPECT_EQ(fakes_.service.ServiceName(), "BrimClientCoreService");
  // The start-up sequence ends a tunnel executable left from an earlier run, once.
  for (int i = 0; i < 1000 && fakes_.process.CommandsFor("taskkill.exe").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(fakes_.process.CommandsFor("taskkill.exe").size(), 1u);
  using platform::EventKind;
  using platform::fake::EventEntry;
  const EventEntry started{"BrimClientCoreService", EventKind::kInfo,
                           "BrimClientCoreService started"};
  EXPECT_EQ(fakes_.event_log.Entries(), std::vector<EventEntry>{started});

  fakes_.service.TriggerStop();
  dispatcher.join();  // createWindowsService returns once the service has stopped
  EXPECT_TRUE(fakes_.service.StopCalled());
  auto kills = fakes_.process.CommandsFor("taskkill.exe");
  ASSERT_EQ(kills.size(), 2u);
  for (const auto& kill : kills) {
    EXPECT_EQ(kill.args, (std::vector<std::string>{"/f", "/im", "OvBrimVPNService.exe"}));
  }
  // The stop also deletes the adapter.
  std::vector<std::string> last_tapctl;
  for (const auto& command : fakes_.process.Commands()) {
    if (command.program.ends_with("tapctl.exe")) last_tapctl = command.args;
  }
  EXPECT_EQ(last_tapctl, (std::vector<std::string>{"delete", "Tarnwick ZTNA Client Adapter"}));
  EXPECT_EQ(
      fakes_.event_log.Entries(),
      (std::vector<EventEntry>{
          started, {"BrimClientCoreService", EventKind::kInfo, "BrimClientCoreService stopping"}}));

  std::string log = Log();
  auto flavour = log.find("[WARN] FLag Client Type is -> client\n");
  auto stopping = log.find("[INFO] Stopping windows ovpn tunnel process.\n");
  ASSERT_NE(flavour, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_LT(flavour, stopping);
}

}  // namespace
}  // namespace brim::service

// The start-up sequence leaves detached tasks running, as the service does; like the service,
// this test program ends by exit without running static destructors under their feet.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(result);
}
