// The browser flavour tells the portal about a logout before the session is torn down.
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/service/scheduler/watchers.h"
#include "tests/support/test_pki.h"
#include "tools/gatewaysim/portal_sim.h"

namespace brim::scheduler {
namespace {

TEST(BrowserLogout, CallsThePortalWithTheTokenStillSet) {
  const std::string dir = testsupport::MakeTempDir("watchers_browser");
  auto ca = testsupport::MakeCa("Watchers CA");
  testsupport::WriteText(dir + "/ca.pem", ca.cert);
  setenv("CURL_CA_BUNDLE", (dir + "/ca.pem").c_str(), 1);
  auto cert = testsupport::IssueCert(ca, {.common_name = "portal", .ip_addresses = {"127.0.0.1"}});
  gatewaysim::PortalSim portal(cert.cert, cert.key);
  ASSERT_GT(portal.Start(), 0);

  state::UserToken.Update("access-9");
  state::PortalAddress.Set("https://127.0.0.1:" + std::to_string(portal.Port()) + "/login");
  Actions actions = DefaultActions();
  bool stopped_tunnel = false;
  actions.stop_tunnel = [&] { stopped_tunnel = true; };
  LogoutUser(actions);

  auto requests = portal.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, gatewaysim::kPortalLogoutPath);
  EXPECT_EQ(requests[0].authorization, "Bearer access-9");
  EXPECT_TRUE(stopped_tunnel);
  EXPECT_EQ(state::UserToken.Value(), "");
  EXPECT_EQ(state::PortalAddress.Get(), "");

  // Without a portal address nothing is sent and the logout still completes.
  portal.ClearRequests();
  stopped_tunnel = false;
  LogoutUser(actions);
  EXPECT_TRUE(portal.Requests().empty());
  EXPECT_TRUE(stopped_tunnel);
}

}  // namespace
}  // namespace brim::scheduler
