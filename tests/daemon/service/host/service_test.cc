/*
 * Runs the service's start and stop against a fake host, so that instance locks, processes, the
 * event log and the service dispatcher are recorded instead of touched. `ServiceHostTest` installs
 * the fakes and sends the log to a temporary file, which the tests search for exact lines.
 * `ServiceRunTest` adds certificates and free ports, so the gRPC and diagnostics servers really
 * listen on loopback while the host stays fake. What a fake is to answer must be set before the
 * call under test.
 */
#include "daemon/service/service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "daemon/logger/logger.h"
#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "tests/support/eventually.h"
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
    // The overload with an error code does not throw on file errors, so a failed clean-up cannot
    // turn a passing test into a failure.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Log() { return ReadFile(log_); }

  // Declaration order matters: `scoped_` is built from `fakes_` and is destroyed before it.
  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  std::string dir_;
  std::string log_;
};

TEST_F(ServiceHostTest, InteractiveSessionReturnsWithoutRunningTheDispatcher) {
  fakes_.system.SetInteractive(true);
  client::ServiceCore core;
  EXPECT_EQ(StartService(core), 0);
  EXPECT_EQ(fakes_.service.RunCalls(), 0);
  EXPECT_EQ(fakes_.instance.Acquires(), 0) << "a console start takes no lock";
  EXPECT_NE(Log().find("[INFO] Starting windows client service .\n"), std::string::npos);
}

TEST_F(ServiceHostTest, SecondInstanceIsRefusedBeforeAnythingStarts) {
  fakes_.instance.HoldElsewhere("BrimClientCoreService");
  client::ServiceCore core;
  EXPECT_EQ(StartService(core), kAnotherInstanceExitCode);
  EXPECT_EQ(fakes_.service.RunCalls(), 0);
  EXPECT_TRUE(fakes_.process.Commands().empty()) << "nothing of the first instance is touched";
  const std::string why =
      "Another BrimClientCoreService is running on this host (BrimClientCoreService is held); "
      "this one exits.";
  EXPECT_NE(Log().find("[ERRO] " + why + "\n"), std::string::npos) << Log();
  EXPECT_EQ(fakes_.event_log.Entries(),
            (std::vector<platform::fake::EventEntry>{
                {"BrimClientCoreService", platform::EventKind::kWarning, why}}));

  // Once the other instance has ended, the service runs (here: its dispatcher cannot).
  fakes_.instance.ReleaseElsewhere("BrimClientCoreService");
  // A dispatcher that fails at once lets `createWindowsService` return on this thread; with a
  // working one it blocks until the service stops. The failure does not reach the exit code, which
  // stays 0.
  fakes_.service.SetRunFailure(MakeError("no service controller", 1063));
  client::ServiceCore next;
  EXPECT_EQ(createWindowsService(next), 0);
  EXPECT_EQ(fakes_.service.RunCalls(), 1);
  EXPECT_TRUE(fakes_.instance.Held("BrimClientCoreService")) << "the core keeps the lock";
}

TEST_F(ServiceHostTest, LockThatCannotBeMadeIsLoggedAndTheServiceRunsWithoutIt) {
  // Two lock outcomes are kept apart: a lock held by another instance ends the start with its own
  // exit code, while one that cannot be made costs a log entry and the dispatcher still runs.
  fakes_.instance.SetFailure(MakeError("instance lock: open /x: Permission denied", 13));
  fakes_.service.SetRunFailure(MakeError("no service controller", 1063));
  client::ServiceCore core;
  EXPECT_EQ(createWindowsService(core), 0);
  EXPECT_EQ(fakes_.service.RunCalls(), 1);
  EXPECT_NE(Log().find("[ERRO] Single-instance lock unavailable, running without it: instance "
                       "lock: open /x: Permission denied\n"),
            std::string::npos)
      << Log();
}

TEST_F(ServiceHostTest, DispatcherFailureIsLoggedWithItsReason) {
  fakes_.service.SetRunFailure(
      MakeError("The service process could not connect to the service controller.", 1063));
  client::ServiceCore core;
  createWindowsService(core);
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
  // The child runs the test from its beginning, `SetUp` included, so the fake's error is set there
  // too and the log has been sent to a file again. The pattern is matched against the child's
  // stderr, which is why the logger is reset.
  EXPECT_EXIT(
      {
        logger::ResetToStderr();
        client::ServiceCore core;
        createWindowsService(core);
      },
      ::testing::ExitedWithCode(1),
      "\\[FATA\\] failed to determine if we are running in an interactive session");
}

TEST_F(ServiceHostTest, StopTellsItsCallerOfTheRequestAndOfTheTunnelsEnd) {
  fakes_.process.SetProgramOutput("taskkill.exe", platform::ProcessOutput{0, "SUCCESS", "", false});
  // Each hook notes how many kill commands had run when it was called. 0 and then 1 proves that
  // the request is announced before the tunnel is ended, and the end only afterwards.
  std::vector<std::string> seen;
  const StopHooks hooks{
      .requested =
          [&] {
            seen.push_back("requested, " +
                           std::to_string(fakes_.process.CommandsFor("taskkill.exe").size()));
          },
      .tunnel_stopped =
          [&] {
            seen.push_back("tunnel stopped, " +
                           std::to_string(fakes_.process.CommandsFor("taskkill.exe").size()));
          }};
  client::ServiceCore core;
  stopServer(core, hooks);
  EXPECT_EQ(seen, (std::vector<std::string>{"requested, 0", "tunnel stopped, 1"}));
  EXPECT_TRUE(core.Stopped());
}

TEST_F(ServiceHostTest, StopNoteThatCannotBeWrittenIsAWarningAndTheStopGoesOn) {
  fakes_.process.SetProgramOutput("taskkill.exe", platform::ProcessOutput{0, "SUCCESS", "", false});
  fakes_.event_log.SetFailure(MakeError("The event log file is full.", 1502));
  client::ServiceCore core;
  stopServer(core);
  EXPECT_NE(Log().find("[WARN] Event log note failed: The event log file is full.\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(fakes_.process.CommandsFor("taskkill.exe").size(), 1u);

  // A host without an event log stops the same, silently.
  platform::Host without = fakes_.host();
  without.event_log = nullptr;
  platform::ScopedHost scoped(without);
  // Stopping an already stopped core ends the tunnel again. The copied host still uses the same
  // process fake, so the count goes on from 1 to 2.
  stopServer(core);
  EXPECT_EQ(fakes_.process.CommandsFor("taskkill.exe").size(), 2u);
  EXPECT_TRUE(fakes_.event_log.Entries().empty());
}

// Linux lists one directory per thread here, the calling one included. Without /proc the iterator
// throws, which fails the test.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class ServiceRunTest : public ServiceHostTest {
 protected:
  void SetUp() override {
    ServiceHostTest::SetUp();
    ca_ = testsupport::MakeCa("control api ca");
    const auto& ca = ca_;
    auto server = testsupport::IssueCert(ca, {"127.0.0.1", {"localhost"}, {"127.0.0.1"}});
    ui_ = testsupport::IssueCert(ca, {"ui", {}, {}, false, true});
    testsupport::WriteText(dir_ + "/ca.pem", ca.cert);
    testsupport::WriteText(dir_ + "/server.pem", server.cert);
    testsupport::WriteText(dir_ + "/server.key", server.key);
    // This one is set on the fake host and goes away with the fixture; the port variable below
    // enters the real environment and has to be unset in `TearDown`.
    fakes_.system.SetEnv("BRIM_CERT_DIR", dir_);
    ::setenv("BRIM_DIAG_PORT", "0", 1);  // read from the process environment
    auto flags = state::Flags.Get();
    // Port 0 lets the system choose a free port; the tests ask `ControlPort` for the actual one.
    flags.grpcPort = 0;
    state::Flags.Set(flags);
    fakes_.process.SetProgramOutput("taskkill.exe",
                                    platform::ProcessOutput{0, "SUCCESS", "", false});
  }
  void TearDown() override {
    ::unsetenv("BRIM_DIAG_PORT");
    ServiceHostTest::TearDown();
  }

  std::unique_ptr<::client::ClientService::Stub> ClientStub(int port) const {
    // The order is root certificate, private key, certificate chain. All three are plain strings,
    // so a swap would compile.
    grpc::SslCredentialsOptions options{ca_.cert, ui_.key, ui_.cert};
    return ::client::ClientService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(options)));
  }

  testsupport::Pem ca_;
  testsupport::Pem ui_;
};

// A control API handler that waits on something that never comes (here: until the test lets it
// go) cannot hold the core's stop beyond its deadline.
TEST_F(ServiceRunTest, StopLeavesAHandlerThatNeverReturnsBehindAtItsDeadline) {
  // Declared outside the core's block so that they outlive it: the handler holds references to
  // them and may still run while the core is being destroyed.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  client::ServiceCore::Options options;
  options.start_up_table = false;
  options.client_hooks = [&](const tasks::Spawner& spawn) {
    service::ClientServiceHooks hooks;
    hooks.spawn = spawn;
    hooks.report_browser_log = [&](const ::client::LogMsg&) {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    return hooks;
  };
  state::LoginState.Update(constant::UserLoginState::Login);  // records are sent only then
  {
    client::ServiceCore core(options);
    core.Start();
    ASSERT_GT(core.ControlPort(), 0);
    auto stub = ClientStub(core.ControlPort());
    // The call blocks as long as the handler does, so it gets its own thread. Its 60 seconds
    // exceed the waits of 10 below, so the client does not give up first.
    std::thread call([&stub] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      ::client::BasicResponse response;
      (void)stub->ReportLogMsg(&context, ::client::LogMsg(), &response);
    });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    auto stop = std::async(std::launch::async,
                           [&core] { return core.Stop(std::chrono::milliseconds(300)); });
    // Only noted here, and asserted after the handler is released and `call` joined. A fatal
    // failure at this point would destroy a joinable thread, which terminates the process.
    const bool stopped = stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    {
      // Changed under the lock, so the handler cannot miss the wake-up between testing `released`
      // and going to sleep.
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    call.join();
    ASSERT_TRUE(stopped) << "the stop waits for the handler";
    // The handler left behind does not show in what `Stop` returns; the warning in the log reports
    // it.
    EXPECT_TRUE(stop.get().empty());
    EXPECT_TRUE(core.Stopped());
    EXPECT_EQ(core.ControlPort(), 0);
    EXPECT_NE(Log().find("[WARN] Control API calls still running at stop: left behind\n"),
              std::string::npos)
        << Log();
  }  // the core's end waits for the server it left behind, now that the handler has returned
  // `LoginState` is shared by the whole process, so it is set back for the tests that follow.
  state::LoginState.Update(constant::UserLoginState::Logout);
}

TEST_F(ServiceRunTest, StartRunsStartUpAndServersAndStopEndsTheTunnelAndEveryTask) {
  const int threads_before = ThreadCount();
  client::ServiceCore core;
  // This call blocks until the service stops, so it needs a thread of its own; the test plays the
  // service controller through the fake.
  std::thread dispatcher([&core] { createWindowsService(core); });
  ASSERT_TRUE(fakes_.service.WaitUntilRunning(std::chrono::seconds(5)));
  ASSERT_TRUE(testsupport::Eventually([&] { return core.ControlPort() > 0; }));
  EXPECT_EQ(fakes_.service.ServiceName(), "BrimClientCoreService");
  // The start-up sequence ends a tunnel executable left from an earlier run, once.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return fakes_.process.CommandsFor("taskkill.exe").size() == 1; }));
  EXPECT_GT(core.RunningTasks(), 0u) << "the watchers run until the stop";
  using platform::EventKind;
  using platform::fake::EventEntry;
  const EventEntry started{"BrimClientCoreService", EventKind::kInfo,
                           "BrimClientCoreService started"};
  EXPECT_EQ(fakes_.event_log.Entries(), std::vector<EventEntry>{started});

  EXPECT_TRUE(fakes_.instance.Held("BrimClientCoreService"));

  fakes_.service.TriggerStop();
  dispatcher.join();  // createWindowsService returns once the service has stopped
  EXPECT_TRUE(fakes_.service.StopCalled());
  // The dispatcher reported stopped only after the core's stop: every task has ended and the
  // servers are gone, with nothing left for main to do.
  EXPECT_TRUE(core.Stopped());
  EXPECT_EQ(core.RunningTasks(), 0u);
  EXPECT_EQ(core.ControlPort(), 0);
  EXPECT_EQ(fakes_.service.StoppedReports(), 0) << "no last-resort report";
  EXPECT_TRUE(core.StopRequested()) << "the service's stop is the core's stop request";
  auto kills = fakes_.process.CommandsFor("taskkill.exe");
  ASSERT_EQ(kills.size(), 2u);
  for (const auto& kill : kills) {
    EXPECT_EQ(kill.args, (std::vector<std::string>{"/f", "/im", "OvBrimVPNService.exe"}));
  }
  // The stop also deletes the adapter.
  std::vector<std::string> last_tapctl;
  // Later matches overwrite earlier ones, leaving the arguments of the last tapctl run. Only the
  // end of the program is compared, so a directory in front of it does not matter.
  for (const auto& command : fakes_.process.Commands()) {
    if (command.program.ends_with("tapctl.exe")) last_tapctl = command.args;
  }
  EXPECT_EQ(last_tapctl, (std::vector<std::string>{"delete", "Tarnwick ZTNA Client Adapter"}));
  EXPECT_EQ(
      fakes_.event_log.Entries(),
      (std::vector<EventEntry>{
          started, {"BrimClientCoreService", EventKind::kInfo, "BrimClientCoreService stopping"}}));

  EXPECT_TRUE(core.Stop().empty()) << "main's stop afterwards does nothing";
  // gRPC keeps a few process-wide threads of its own once used; ours are all gone.
  EXPECT_TRUE(testsupport::Eventually([&] { return ThreadCount() <= threads_before + 8; }))
      << ThreadCount() << " threads, " << threads_before << " before";

  std::string log = Log();
  auto flavour = log.find("[WARN] FLag Client Type is -> client\n");
  auto stopping = log.find("[INFO] Stopping windows ovpn tunnel process.\n");
  // These two checks must come before the comparison: `npos` is the largest value of its type, so
  // a missing stop line would satisfy `flavour < stopping`. In an appended log, a smaller position
  // means written earlier.
  ASSERT_NE(flavour, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_LT(flavour, stopping);
  EXPECT_EQ(log.find("Tasks still running at stop"), std::string::npos) << log;
}

// /healthz is "ok" once Start has run the start-up and the control API serves, and says
// "stopping" from the stop request on, while the listener still answers.
TEST_F(ServiceRunTest, HealthzIsOkWhileServingAndStoppingAfterTheStopRequest) {
  client::ServiceCore core;
  core.Start();
  ASSERT_GT(core.ControlPort(), 0);
  ASSERT_GT(core.DiagnosticsPort(), 0);
  httplib::Client diag("127.0.0.1", core.DiagnosticsPort());
  diag.set_connection_timeout(2);
  auto ready = diag.Get("/healthz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ok\n");
  // This leaves the listener up until `Stop`, which lets a probe see 503 in between instead of a
  // refused connection.
  core.RequestStop();
  auto stopping = diag.Get("/healthz");
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->status, 503);
  EXPECT_EQ(stopping->body, "stopping\n");
  EXPECT_TRUE(core.Stop().empty());
  EXPECT_EQ(core.DiagnosticsPort(), 0);
}

TEST_F(ServiceRunTest, NothingStartsAfterTheStopRequest) {
  client::ServiceCore core;
  // The request sticks: made before `Start`, it keeps the start from doing anything and makes the
  // spawner refuse new tasks by returning false.
  core.RequestStop();
  core.Start();
  EXPECT_EQ(core.ControlPort(), 0);
  EXPECT_EQ(core.RunningTasks(), 0u);
  EXPECT_FALSE(core.Spawner()("late", [](const std::stop_token&) {}));
  EXPECT_TRUE(core.Stop().empty());
  // No kill from a start-up and none from the stop, where the full run above counts two.
  EXPECT_TRUE(fakes_.process.CommandsFor("taskkill.exe").empty());
}

}  // namespace
}  // namespace brim::service
