// The event log contract, checked against the fake and this build's backend (syslog here, the
// Application log on Windows). Where the system keeps the entries is its affair, so the real
// backend is held to what it answers.
#include <gtest/gtest.h>

#include <string>

#include "host_envs.h"
#include "platform/fake/fake_event_log.h"

namespace brim::platform {
namespace {

template <typename Log>
class EventLogContract : public ::testing::Test {
 protected:
  Log log_;
};

using Backends = ::testing::Types<fake::FakeEventLog, HostEventLog>;
TYPED_TEST_SUITE(EventLogContract, Backends);

TYPED_TEST(EventLogContract, EveryKindIsReportedUnderItsSource) {
  // Format directives and line breaks are text, never a format.
  const std::string messages[] = {"BrimClientCoreService started", "100% %s%n%x\nsecond line",
                                  "中文 note", std::string(8000, 'x'), ""};
  for (const EventKind kind : {EventKind::kInfo, EventKind::kWarning, EventKind::kError}) {
    for (const auto& message : messages) {
      SCOPED_TRACE(message.substr(0, 40));
      const Status reported = this->log_.Report("BrimPlatformTest", kind, message);
      EXPECT_TRUE(reported.ok()) << reported.message();
    }
  }
  // A second source on the same object.
  EXPECT_TRUE(this->log_.Report("BrimPlatformTestOther", EventKind::kInfo, "other").ok());
}

TYPED_TEST(EventLogContract, NoSourceOrUnknownKindIsRefused) {
  EXPECT_FALSE(this->log_.Report("", EventKind::kInfo, "nameless").ok());
  EXPECT_FALSE(this->log_.Report("BrimPlatformTest", static_cast<EventKind>(7), "odd").ok());
}

TEST(FakeEventLogTest, KeepsWhatWasReportedAndFailsWhenTold) {
  fake::FakeEventLog log;
  ASSERT_TRUE(log.Report("Svc", EventKind::kInfo, "Svc started").ok());
  log.SetFailure(MakeError("The event log file is full.", 1502));
  const Status failed = log.Report("Svc", EventKind::kWarning, "lost");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 1502);
  log.SetFailure(std::nullopt);
  ASSERT_TRUE(log.Report("Svc", EventKind::kError, "Svc stopping").ok());
  EXPECT_FALSE(log.Report("", EventKind::kError, "refused").ok());
  EXPECT_EQ(log.Entries(), (std::vector<fake::EventEntry>{
                               {"Svc", EventKind::kInfo, "Svc started"},
                               {"Svc", EventKind::kError, "Svc stopping"},
                           }));
}

}  // namespace
}  // namespace brim::platform
