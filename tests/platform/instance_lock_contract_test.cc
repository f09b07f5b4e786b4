// The single-instance lock contract, checked against the fake and this build's backend (flock
// under the host root here, a Global\ named mutex on Windows): one holder at a time, whoever
// asks, until the holder lets go.
#include <gtest/gtest.h>

#include <string>

#include "host_envs.h"
#include "platform/fake/fake_instance_lock.h"

namespace brim::platform {
namespace {

// The fake's machine is the object: another holder asks the same one.
struct FakeInstanceLockEnv {
  fake::FakeInstanceLocks locks;
  fake::FakeInstanceLocks& other = locks;
  static std::string Name(const std::string& base) { return base; }
};

template <typename Env>
class InstanceLockContract : public ::testing::Test {
 protected:
  Env env_;
};

using Backends = ::testing::Types<FakeInstanceLockEnv, HostInstanceLockEnv>;
TYPED_TEST_SUITE(InstanceLockContract, Backends);

TYPED_TEST(InstanceLockContract, OneHolderAtATimeUntilItLetsGo) {
  const std::string name = TypeParam::Name("BrimContractLock");
  auto first = this->env_.locks.Acquire(name);
  ASSERT_TRUE(first.ok()) << first.message();
  // Refused to another holder and to the same one asking again.
  for (auto* asker : {&this->env_.other, &this->env_.locks}) {
    auto refused = asker->Acquire(name);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, kLockHeld) << refused.message();
    EXPECT_FALSE(refused.message().empty());
  }
  first.value().reset();
  auto next = this->env_.other.Acquire(name);
  ASSERT_TRUE(next.ok()) << next.message();
}

TYPED_TEST(InstanceLockContract, NamesAreIndependent) {
  auto one = this->env_.locks.Acquire(TypeParam::Name("BrimContractOne"));
  auto two = this->env_.other.Acquire(TypeParam::Name("BrimContractTwo"));
  EXPECT_TRUE(one.ok()) << one.message();
  EXPECT_TRUE(two.ok()) << two.message();
}

TYPED_TEST(InstanceLockContract, NamesThatCouldLeaveTheirPlaceAreRefused) {
  const std::string names[] = {"",    "a/b",       "a\\b", "..",  ".",
                               "a b", "Global\\x", "é",    "a:b", std::string(201, 'x')};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto refused = this->env_.locks.Acquire(name);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().code, kLockHeld);
  }
  EXPECT_TRUE(this->env_.locks.Acquire(TypeParam::Name("Brim.Contract_lock-1")).ok());
}

TEST(FakeInstanceLocksTest, AnotherProcessesLockAndFailuresAreInjected) {
  fake::FakeInstanceLocks locks;
  locks.HoldElsewhere("Svc");
  EXPECT_TRUE(locks.Held("Svc"));
  EXPECT_EQ(locks.Acquire("Svc").error().code, kLockHeld);
  locks.ReleaseElsewhere("Svc");
  locks.SetFailure(MakeError("Access is denied.", 5));
  EXPECT_EQ(locks.Acquire("Svc").error().code, 5);
  locks.SetFailure(std::nullopt);
  {
    auto held = locks.Acquire("Svc");
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(locks.Held("Svc"));
  }
  EXPECT_FALSE(locks.Held("Svc"));
  EXPECT_EQ(locks.Acquires(), 3);
}

}  // namespace
}  // namespace brim::platform
