#include "daemon/service/tunnel/ovpn_config.h"

#include <gtest/gtest.h>

#include "daemon/service/state/state.h"

namespace brim::tunnel {
namespace {

TEST(CleanOvpnConfigTest, ClearsSessionMaterialAndKeepsTheRest) {
  model::Ovpn config;
  config.Proto = "tcp-client";
  config.Cipher = "AES-256-GCM";
  config.KeyDirection = 1;
  config.Cert = "cert";
  config.Key = "key";
  config.CaCert = "ca";
  config.TlsAuth = "ta";
  config.Remotes = {{"gw1", 1194, "udp"}};
  config.Routes = {{"10.0.0.0", "255.0.0.0"}};
  state::OvpnConfig.Set(config);

  CleanOvpnConfig();

  model::Ovpn expected;
  expected.Proto = "tcp-client";
  expected.Cipher = "AES-256-GCM";
  expected.KeyDirection = 1;
  EXPECT_EQ(state::OvpnConfig.Get(), expected);
}

struct MaskCase {
  std::string prefix;
  bool ok;
  std::string ip;
  std::string mask;
  bool v4;
};

TEST(ParseIPNetMaskTest, Table) {
  const MaskCase cases[] = {
      {"10.8.3.7/16", true, "10.8.3.7", "255.255.0.0", true},
      {"192.0.2.9/32", true, "192.0.2.9", "255.255.255.255", true},
      {"10.0.0.0/8", true, "10.0.0.0", "255.0.0.0", true},
      {"10.1.2.3/24", true, "10.1.2.3", "255.255.255.0", true},
      {"172.16.0.0/12", true, "172.16.0.0", "255.240.0.0", true},
      {"0.0.0.0/0", true, "0.0.0.0", "0.0.0.0", true},
      {"10.0.0.1/33", false, "", "", true},
      {"10.0.0.1/", false, "", "", true},
      {"10.0.0.1/-1", false, "", "", true},
      {"10.0.0.1/ 8", false, "", "", true},
      {"10.0.0.1/8x", false, "", "", true},
      {"10.0.0/8", false, "", "", true},
      {"10.0.0.1", false, "", "", true},
      {"intranet/8", false, "", "", true},
      {"2001:db8::1/20", true, "2001:db8::1", "255.255.240.0", false},
      {"2001:db8::/64", true, "2001:db8::", "255.255.255.255", false},
      {"2001:db8::/129", false, "", "", false},
      {"2001:DB8:0:0::1/64", true, "2001:db8::1", "255.255.255.255", false},
      {"::ffff:10.1.2.3/96", true, "::ffff:10.1.2.3", "255.255.255.255", false},
      {"fe80::1%eth0/64", false, "", "", false},
      {"fe80::1%1/64", false, "", "", false},
      {"010.0.0.1/8", false, "", "", true},
      {" 10.0.0.1/8", false, "", "", true},
      {"10.0.0.1 /8", false, "", "", true},
      {"/8", false, "", "", true},
      {"gw.example/8", false, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto parsed = ParseIPNetMask(c.prefix);
    ASSERT_EQ(parsed.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed->ip, c.ip);
    EXPECT_EQ(parsed->mask, c.mask);
    EXPECT_EQ(parsed->is_v4, c.v4);
  }
}

}  // namespace
}  // namespace brim::tunnel
