#include "tools/hosttools/route_table.h"

#include <gtest/gtest.h>

namespace brim::hosttools {
namespace {

constexpr const char* kProcRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "tun0\t000013C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth1\t0000000A\t00000000\t0000\t0\t0\t0\t000000FF\t0\t0\t0\n"  // down: left out
    "short\tline\n";

constexpr const char* kProcIpv6Route =
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
    "garbage\n";

TEST(RouteTableTest, KernelTablesRenderInTheWindowsLayout) {
  const auto ipv4 = ParseProcRoute(kProcRoute, {{"eth0", "192.168.1.10"}});
  ASSERT_EQ(ipv4.size(), 3u);
  EXPECT_EQ(ipv4[0].destination, "0.0.0.0");
  EXPECT_EQ(ipv4[0].gateway, "192.168.1.1");
  EXPECT_EQ(ipv4[0].interface_address, "192.168.1.10");
  EXPECT_EQ(ipv4[1].destination, "192.168.1.0");
  EXPECT_EQ(ipv4[1].mask, "255.255.255.0");
  EXPECT_EQ(ipv4[1].gateway, "On-link");
  EXPECT_EQ(ipv4[2].interface_address, "On-link");  // no address on tun0

  const auto ipv6 = ParseProcIpv6Route(kProcIpv6Route, {{"eth0", 2}});
  ASSERT_EQ(ipv6.size(), 2u);
  EXPECT_EQ(ipv6[0].destination, "fe80::/64");
  EXPECT_EQ(ipv6[0].gateway, "On-link");
  EXPECT_EQ(ipv6[1].gateway, "fe80::1");
  EXPECT_EQ(ipv6[1].interface_index, 2u);
  EXPECT_EQ(ipv6[1].metric, 1024u);

  const std::string printed = RenderRoutePrint(ipv4, ipv6);
  EXPECT_NE(printed.find("Network Destination        Netmask          Gateway       Interface  "
                         "Metric\n"
                         "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10"
                         "    100\n"
                         "      192.168.1.0    255.255.255.0          On-link    192.168.1.10"
                         "    100\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("  2   1024 ::/0                     fe80::1\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Persistent Routes:\n  None\n\nIPv6 Route Table"), std::string::npos);
}

}  // namespace
}  // namespace brim::hosttools
