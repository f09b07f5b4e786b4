// The browser flavour tells the portal about a logout before the session is torn down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "daemon/service/scheduler/watchers.h"
#include "tests/support/eventually.h"
#include "tests/support/test_pki.h"
#include "tools/gatewaysim/portal_sim.h"

namespace brim::scheduler {
namespace {

class BrowserLogout : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = testsupport::MakeTempDir("watchers_browser");
    auto ca = testsupport::MakeCa("Watchers CA");
    testsupport::WriteText(dir + "/ca.pem", ca.cert);
    setenv("CURL_CA_BUNDLE", (dir + "/ca.pem").c_str(), 1);
    auto cert = testsupport::IssueCert(
        ca, {.common_name = "portal", .dns_names = {}, .ip_addresses = {"127.0.0.1"}});
    portal_ = std::make_unique<gatewaysim::PortalSim>(cert.cert, cert.key);
    ASSERT_GT(portal_->Start(), 0);
    state::UserToken.Update("access-9");
    state::PortalAddress.Set("https://127.0.0.1:" + std::to_string(portal_->Port()) + "/login");
    actions_ = DefaultActions(curl_);
    actions_.stop_tunnel = [this] { stopped_tunnel_ = true; };
  }

  platform::CurlLibrary curl_;
  std::unique_ptr<gatewaysim::PortalSim> portal_;
  Actions actions_;
  std::atomic<bool> stopped_tunnel_{false};
};

TEST_F(BrowserLogout, CallsThePortalWithTheTokenStillSet) {
  LogoutUser(actions_);

  auto requests = portal_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, gatewaysim::kPortalLogoutPath);
  EXPECT_EQ(requests[0].authorization, "Bearer access-9");
  EXPECT_TRUE(stopped_tunnel_);
  EXPECT_EQ(state::UserToken.Value(), "");
  EXPECT_EQ(state::PortalAddress.Get(), "");

  // Without a portal address nothing is sent and the logout still completes.
  portal_->ClearRequests();
  stopped_tunnel_ = false;
  LogoutUser(actions_);
  EXPECT_TRUE(portal_->Requests().empty());
  EXPECT_TRUE(stopped_tunnel_);
}

// A portal that holds the logout call does not hold the watcher past its stop: the call ends
// and the rest of the logout still runs.
TEST_F(BrowserLogout, TheWatchersStopEndsAPortalCallThatHoldsTheLogout) {
  gatewaysim::PortalReply late;
  late.delay = std::chrono::minutes(1);
  portal_->SetLogoutReply(late);
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::thread watcher([&, changes = state::LoginState.Observe()]() mutable {
    RunUserStateWatcher(std::move(changes), stop.get_token(), actions_);
    done = true;
  });
  state::LoginState.Update(state::UserLoginState::Logout);
  ASSERT_TRUE(testsupport::Eventually([&] { return portal_->Requests().size() == 1; }));
  stop.request_stop();
  const bool ended = testsupport::Eventually([&] { return done.load(); });
  if (!ended) portal_->Stop();
  watcher.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(stopped_tunnel_);
  EXPECT_EQ(state::UserToken.Value(), "");
}

}  // namespace
}  // namespace brim::scheduler
