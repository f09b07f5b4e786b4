/*
 * Checks the service's process-wide state: the values it starts with, the names used for its
 * states in log lines, and in-place changes to a guarded record. The objects are shared by
 * everything in the process, so the first test holds only while nothing has changed them yet, and
 * a test that does change one puts it back.
 */
#include "daemon/service/state/state.h"

#include <gtest/gtest.h>

#include "daemon/constant/constant.h"

namespace brim::state {
namespace {

using constant::ConnectionState;
using constant::UserLoginState;

TEST(StateTest, InitialValues) {
  EXPECT_FALSE(DebugMode.Value());
  EXPECT_EQ(VpnState.Value(), ConnectionState::Disconnected);
  EXPECT_EQ(MgmChannelState.Value(), ConnectionState::Disconnected);
  EXPECT_EQ(BaselineItemCount.Value(), 0);
  EXPECT_EQ(LoginState.Value(), UserLoginState::Logout);
  EXPECT_EQ(UserToken.Value(), "");
  EXPECT_EQ(RefreshToken.Value(), "");
  EXPECT_EQ(BrowserPolicy.Value(), "");
  // Asserted rather than expected, because the next line dereferences the pointer: an empty
  // collection is a real object, never null.
  ASSERT_NE(AppDomains.Value(), nullptr);
  EXPECT_TRUE(AppDomains.Value()->empty());
  ASSERT_NE(InterfaceDnsBackup.Value(), nullptr);
  EXPECT_TRUE(InterfaceDnsBackup.Value()->empty());
  EXPECT_EQ(static_cast<int>(LocalDnsState.Value()), 1);
  EXPECT_EQ(VpnServerIp.Value(), "");
  EXPECT_FALSE(InterfaceDnsModified.Value());
  ASSERT_NE(NrptRuleKeys.Value(), nullptr);
  EXPECT_TRUE(NrptRuleKeys.Value()->empty());

  auto flags = Flags.Get();
  EXPECT_EQ(flags.grpcPort, 10496);
  EXPECT_EQ(flags.clientProcessName, "QorPylon");
  EXPECT_EQ(flags.logPath, "");
  EXPECT_EQ(flags.logSize, 1);
  EXPECT_EQ(flags.logBackups, 5);
  EXPECT_EQ(flags.logAge, 7);
}

TEST(StateTest, LogLineNames) {
  struct Case {
    ConnectionState state;
    const char* name;
  };
  // The blank after "Connected" is part of the name, as it is for "Logout" below, so trimming
  // either one changes the log text.
  for (const auto& c : {Case{ConnectionState::Connecting, "Connecting"},
                        Case{ConnectionState::Connected, "Connected "},
                        Case{ConnectionState::Disconnected, "Disconnected"},
                        Case{ConnectionState::Failed, "Failed"},
                        Case{ConnectionState::Reconnecting, "Reconnecting"},
                        Case{ConnectionState::Reconnected, "Reconnected"}}) {
    EXPECT_EQ(constant::ConnectionStateName(c.state), c.name);
  }
  EXPECT_EQ(constant::UserLoginStateName(UserLoginState::Login), "Login");
  EXPECT_EQ(constant::UserLoginStateName(UserLoginState::Logout), "Logout ");
  EXPECT_EQ(constant::UserLoginStateName(UserLoginState::LogingIn), "LogingIn");
  EXPECT_EQ(constant::UserLoginStateName(UserLoginState::LogFailed), "LogFailed");
  // A value outside the enum gives an empty name, so a bad cast cannot index past a table.
  EXPECT_EQ(constant::ConnectionStateName(static_cast<ConnectionState>(9)), "");
}

TEST(StateTest, GuardedRecordUpdatesFieldsInPlace) {
  // The callback gets the stored record by reference, so it can change one field without copying
  // the whole record out and back.
  OvpnConfig.Update([](model::Ovpn& ovpn) { ovpn.Proto = "tcp"; });
  EXPECT_EQ(OvpnConfig.Get().Proto, "tcp");
  // Setting a default record also undoes the change for later tests.
  OvpnConfig.Set(model::Ovpn{});
  EXPECT_EQ(OvpnConfig.Get(), model::Ovpn{});
}

}  // namespace
}  // namespace brim::state
