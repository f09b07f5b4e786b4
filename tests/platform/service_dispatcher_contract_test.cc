// The service dispatcher contract, checked against the fake and this build's backend (stop
// signals here; the service manager on Windows, with this program registered as the service):
// start runs on a task of its own; the stop request calls stop, waits for it, waits for a start
// still finishing, and Run returns; a start that never ends is left behind.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host_envs.h"
#include "platform/fake/fake_system.h"
#include "tests/platform/service_scenario.h"

namespace brim::platform {
namespace {

using testing::StartKind;

// One fake per Run, as a process runs one service once.
struct FakeServiceEnv {
  fake::FakeServiceDispatcher dispatcher;
  static std::vector<std::string> RunScenario(StartKind kind) {
    fake::FakeServiceDispatcher fresh;
    fresh.SetStartGrace(std::chrono::milliseconds(500));
    return testing::RunInProcess(fresh, kind, [&fresh](std::thread&) { fresh.TriggerStop(); });
  }
  // A Run that cannot reach a service manager, and whether it called start.
  std::optional<std::pair<Status, bool>> RunThatCannotDispatch() {
    fake::FakeServiceDispatcher refusing;
    refusing.SetRunFailure(MakeError("StartServiceCtrlDispatcherW: 1063", 1063));
    bool started = false;
    Status status = refusing.Run(
        "BrimContractService", [&] { started = true; }, [] {});
    return std::make_pair(std::move(status), started);
  }
};

template <typename Env>
class ServiceDispatcherContract : public ::testing::Test {
 protected:
  Env env_;
};

using Backends = ::testing::Types<FakeServiceEnv, HostServiceEnv>;
TYPED_TEST_SUITE(ServiceDispatcherContract, Backends);

TYPED_TEST(ServiceDispatcherContract, StopWaitsForStopAndForAStartStillFinishing) {
  using Lines = std::vector<std::string>;
  const struct {
    StartKind kind;
    Lines journal;
  } cases[] = {
      {StartKind::kReturns, {"start", "start returned", "stop", "returned ok"}},
      {StartKind::kUntilStop, {"start", "stop", "start returned", "returned ok"}},
      {StartKind::kNoStopWork, {"start", "start returned", "returned ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::ModeName(c.kind));
    EXPECT_EQ(this->env_.RunScenario(c.kind), c.journal);
  }
}

TYPED_TEST(ServiceDispatcherContract, AStartThatNeverEndsIsLeftBehind) {
  EXPECT_EQ(this->env_.RunScenario(StartKind::kStuck),
            (std::vector<std::string>{"start", "stop", "returned ok"}));
}

TYPED_TEST(ServiceDispatcherContract, NoServiceManagerIsAnErrorAndNothingStarts) {
  auto failed = this->env_.RunThatCannotDispatch();
  if (!failed) GTEST_SKIP() << "every start of this backend reaches its service manager";
  EXPECT_FALSE(failed->first.ok());
  EXPECT_FALSE(failed->first.message().empty());
  EXPECT_FALSE(failed->second);
}

TYPED_TEST(ServiceDispatcherContract, ReportStoppedWithoutARunIsHarmlessFromAnyThread) {
  auto& dispatcher = this->env_.dispatcher;
  std::vector<std::jthread> reporters;
  for (int i = 0; i < 4; ++i) reporters.emplace_back([&dispatcher] { dispatcher.ReportStopped(); });
  reporters.clear();
  dispatcher.ReportStopped();
  // A service started after it runs as ever.
  EXPECT_EQ(this->env_.RunScenario(StartKind::kReturns),
            (std::vector<std::string>{"start", "start returned", "stop", "returned ok"}));
}

TEST(FakeServiceDispatcherTest, CountsReportsAndKeepsTheServiceName) {
  fake::FakeServiceDispatcher dispatcher;
  dispatcher.ReportStopped();
  dispatcher.ReportStopped();
  EXPECT_EQ(dispatcher.StoppedReports(), 2);
  (void)testing::RunInProcess(dispatcher, StartKind::kReturns,
                              [&](std::thread&) { dispatcher.TriggerStop(); });
  EXPECT_EQ(dispatcher.ServiceName(), "BrimContractService");
  EXPECT_TRUE(dispatcher.StopCalled());
  EXPECT_EQ(dispatcher.RunCalls(), 1);
}

}  // namespace
}  // namespace brim::platform
