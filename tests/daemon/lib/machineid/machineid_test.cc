#include "daemon/lib/machineid/machineid.h"

#include <gtest/gtest.h>

#include "daemon/lib/timing/timing.h"
#include "platform/fake/fake_host.h"

namespace brim::machineid {
namespace {

using platform::NetAdapter;

constexpr const char* kGuid = "6f1c2b1e-3d4a-4b5c-8d9e-0a1b2c3d4e5f";

class MachineIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetGuid(kGuid);
    SetProduct("Windows 10 Pro", "19045");
  }
  // ASSERT macros return from the function they stand in, so a failure here ends this helper while
  // the calling test runs on.
  void SetGuid(const std::string& guid) {
    auto key = fakes_.registry.CreateKey(std::string(kCryptographyKey));
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE((*key)->SetString("MachineGuid", guid).ok());
  }
  void SetProduct(const std::string& name, const std::string& build) {
    auto key = fakes_.registry.CreateKey(std::string(kCurrentVersionKey));
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE((*key)->SetString("ProductName", name).ok());
    ASSERT_TRUE((*key)->SetString("CurrentBuildNumber", build).ok());
  }

  // Must stay declared before scoped_, whose initialiser calls fakes_.host(). Destruction runs the
  // other way, so the host is uninstalled while the fakes still exist.
  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
};

TEST(MachineIdRulesTest, DerivationFromKnownGuid) {
  // These values are fixed on purpose: a change to the application id or the hashing would give
  // the same machine another identifier.
  EXPECT_EQ(protect(kAppId, kGuid),
            "0374ac0455d54452b50b2bf10543cc26033d9a6372cda824b3e29c191acb6c37");
  EXPECT_EQ(MachineIdFromGuid(kGuid), "dbd0650411a249cecbe09fb323ef922e");
  EXPECT_EQ(MD5Encode(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(MachineIdTest, SameIdentifierOnEveryCallAndAfterRestart) {
  EXPECT_EQ(GetMachineId(), "dbd0650411a249cecbe09fb323ef922e");
  EXPECT_EQ(GetMachineId(), "dbd0650411a249cecbe09fb323ef922e");
  platform::ScopedHost restarted(fakes_.host());  // a new process with the same MachineGuid
  EXPECT_EQ(GetMachineId(), "dbd0650411a249cecbe09fb323ef922e");
}

TEST_F(MachineIdTest, UnreadableGuidGivesEmptyIdentifierAndIsRetried) {
  // The failure goes in before the first read, since an identifier already derived would be served
  // without touching the registry. ID() reports the error, while GetMachineId() turns it into an
  // empty string. No new host is installed before the retry, which proves that the empty result
  // was not kept.
  fakes_.registry.FailOperation("GetValue", std::string(kCryptographyKey),
                                MakeError("access denied", 5));
  auto id = ID();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.message(), "machineid: access denied");
  EXPECT_EQ(GetMachineId(), "");
  fakes_.registry.ClearFailures();
  EXPECT_EQ(GetMachineId(), "dbd0650411a249cecbe09fb323ef922e");
}

TEST(MachineIdRulesTest, ProductNamesAndTheirVersion) {
  // The registry still says Windows 10 on Windows 11, so the build decides: 21999 stays 10, 22000
  // becomes 11, and a build that is no number changes nothing. The "Microsoft " prefix is added
  // once, and a service pack is appended when there is one.
  struct Case {
    const char* name;
    const char* build;
    const char* csd;
    const char* normalised;
    const char* version;
  } cases[] = {
      {"Windows 7 Professional", "7601", "Service Pack 1",
       "Microsoft Windows 7 Professional Service Pack 1", "7"},
      {"Windows 8.1 Pro", "9600", "", "Microsoft Windows 8.1 Pro", "8"},
      {"Windows Server 2008 R2 Standard", "7601", "", "Microsoft Windows Server 2008 R2 Standard",
       "8"},
      {"Windows Server 2012 R2 Datacenter", "9600", "",
       "Microsoft Windows Server 2012 R2 Datacenter", "12"},
      {"Windows 10 Pro", "21999", "", "Microsoft Windows 10 Pro", "10"},
      {"Windows 10 Pro", "22000", "", "Microsoft Windows 11 Pro", "11"},
      {"Windows 10 Enterprise", "22631", "", "Microsoft Windows 11 Enterprise", "11"},
      {"Windows 10 Pro", "not a number", "", "Microsoft Windows 10 Pro", "10"},
      {"Microsoft Windows 10 Home", "19045", "", "Microsoft Windows 10 Home", "10"},
      {"Windows Server 2016 Standard", "14393", "", "Microsoft Windows Server 2016 Standard",
       "unknown"},
      {"Windows Server 2019 Standard", "17763", "", "Microsoft Windows Server 2019 Standard",
       "unknown"},
      {"Windows Server 2022 Datacenter", "20348", "", "Microsoft Windows Server 2022 Datacenter",
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " build " + c.build);
    auto normalised = NormaliseProductName(c.name, c.build, c.csd);
    EXPECT_EQ(normalised, c.normalised);
    // The version comes from the normalised name, not the raw one; otherwise build 22631 would
    // give 10 instead of 11.
    EXPECT_EQ(OsVersionFromProductName(normalised), c.version);
  }
}

TEST_F(MachineIdTest, OsVersionAndPlatformFromRegistry) {
  SetProduct("Windows 10 Pro", "22621");
  EXPECT_EQ(GetOSVersion(), "11");
  EXPECT_EQ(GetArch(), "64");
  // This first call fixes the platform string, so it has to come before the product changes below.
  // The version and the bits are read afresh on each call.
  EXPECT_EQ(GetPlatform(), "windows_11_64");
  // Kept for the life of the process.
  SetProduct("Windows 7 Enterprise", "7601");
  EXPECT_EQ(GetPlatform(), "windows_11_64");
  EXPECT_EQ(GetOSVersion(), "7");
  fakes_.device.SetBits(32);
  EXPECT_EQ(GetArch(), "32");
}

// A pattern needs exactly three parts, compared without regard to case, and "*" stands for one
// whole part. So "windows_10" and "windows_10_64_x" both fail on a 64-bit Windows 10.
TEST(MachineIdRulesTest, OperatingSystemPatterns) {
  struct Case {
    const char* pattern;
    bool on_windows_10_64;
  } cases[] = {
      {"windows_*_*", true},      {"WINDOWS_10_64", true},
      {"windows_10_*", true},     {"windows_*_64", true},
      {"windows_10_32", false},   {"windows_7_*", false},
      {"windows_10", false},      {"linux_10_64", false},
      {"windows_10_64_x", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(MatchOperatingSystemWith(c.pattern, "10", "64"), c.on_windows_10_64);
  }
}

// The hardware address is raw bytes, not text. The defaults describe an adapter that is up and not
// a loopback.
NetAdapter Adapter(std::string name, std::string hw, std::vector<std::string> ipv4,
                   std::vector<std::string> ipv6 = {}, bool up = true, bool loopback = false) {
  NetAdapter a;
  a.name = std::move(name);
  a.hardware_address = std::move(hw);
  a.ipv4 = std::move(ipv4);
  a.ipv6 = std::move(ipv6);
  a.up = up;
  a.loopback = loopback;
  return a;
}

TEST(MachineIdRulesTest, MacAddressOfLastQualifyingAdapter) {
  // The explicit length is needed because the first byte is zero: without it the string would end
  // there and be empty.
  const std::string eth("\x00\x1a\x2b\x3c\x4d\x5e", 6);
  const std::string wifi("\xa0\xb1\xc2\xd3\xe4\xf5", 6);
  struct Case {
    const char* name;
    std::vector<NetAdapter> adapters;
    std::string expected;
  } cases[] = {
      {"one ethernet", {Adapter("eth0", eth, {"192.168.1.10"})}, "00:1a:2b:3c:4d:5e"},
      {"last one wins",
       {Adapter("eth0", eth, {"10.0.0.5"}), Adapter("wlan0", wifi, {"172.16.0.9"})},
       "a0:b1:c2:d3:e4:f5"},
      {"loopback and down adapters skipped",
       {Adapter("eth0", eth, {"10.0.0.5"}), Adapter("lo", wifi, {"127.0.0.1"}, {}, true, true),
        Adapter("wlan0", wifi, {"10.1.1.1"}, {}, false)},
       "00:1a:2b:3c:4d:5e"},
      {"link-local only does not count",
       {Adapter("eth0", eth, {"10.0.0.5"}), Adapter("wlan0", wifi, {"169.254.3.4"}, {"fe80::1"})},
       "00:1a:2b:3c:4d:5e"},
      {"global IPv6 counts", {Adapter("eth0", eth, {}, {"2001:db8::1"})}, "00:1a:2b:3c:4d:5e"},
      {"virtual adapter without hardware address", {Adapter("tun0", "", {"10.8.0.2"})}, ""},
      {"nothing qualifies", {Adapter("lo", eth, {"127.0.0.1"}, {"::1"}, true, true)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MacFromAdapters(c.adapters), c.expected);
  }
}

TEST(MachineIdRulesTest, GlobalUnicastAddresses) {
  // Private ranges count as global here. The link-local IPv6 block ends at febf, so fec0::1
  // passes. A mapped address is judged by the IPv4 address inside it, and a zone suffix, a leading
  // zero or stray white space makes the text no address at all.
  const struct {
    const char* ip;
    bool global;
  } cases[] = {
      {"192.168.1.10", true},
      {"8.8.8.8", true},
      {"0.0.0.0", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"169.254.3.4", false},
      {"255.255.255.255", false},
      {"2001:db8::1", true},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"::ffff:10.0.0.5", true},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.1.1", false},
      {"2001:db8::1%1", false},
      {"fe80::1%eth0", false},
      {"", false},
      {"host.example", false},
      {"10.0.0", false},
      {"010.0.0.1", false},
      {" 10.0.0.1", false},
      {"10.0.0.1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsGlobalUnicast(c.ip), c.global);
  }
}

TEST_F(MachineIdTest, MacAddressFallsBackToMachineIdWhenListingFails) {
  fakes_.network.SetAdapters(
      {Adapter("eth0", std::string("\x01\x02\x03\x04\x05\x06", 6), {"192.168.7.7"})});
  EXPECT_EQ(GetMacAddress(), "01:02:03:04:05:06");
  // The list is fetched again on each call, so this failure shows at once although the call before
  // succeeded.
  fakes_.network.SetFailure(MakeError("no adapters"));
  EXPECT_EQ(GetMacAddress(), "dbd0650411a249cecbe09fb323ef922e");
}

TEST_F(MachineIdTest, DeviceInformation) {
  fakes_.device.SetCpuModel(std::string("  Intel(R) Xeon(R) CPU  \n"));
  fakes_.device.SetMemory(platform::MemoryStats{8ULL << 30, 2ULL << 30});
  fakes_.device.SetCpuLoad(12.5);
  fakes_.system.SetHostName(std::string("DESK-42"));
  auto info = GetDeviceInfo();
  EXPECT_EQ(info.Os, "windows_10_64");
  EXPECT_EQ(info.DeviceId, "dbd0650411a249cecbe09fb323ef922e");
  EXPECT_EQ(info.CpuUsage, "12.50");
  EXPECT_EQ(info.CpuInfo, "Intel(R) Xeon(R) CPU");
  EXPECT_EQ(info.MemUsage, "75.00");
  EXPECT_EQ(GetHostInfoes().hostname, "DESK-42");
  ASSERT_FALSE(fakes_.device.CpuWindows().empty());
  EXPECT_EQ(fakes_.device.CpuWindows().back(), timing::Scaled(std::chrono::milliseconds(3000)));

  // What cannot be measured stays empty; the rest is still reported.
  fakes_.device.SetCpuLoad(MakeError("no counters"));
  fakes_.system.SetHostName(MakeError("no host name"));
  info = GetDeviceInfo();
  EXPECT_EQ(info.CpuUsage, "");
  EXPECT_EQ(info.MemUsage, "75.00");
  EXPECT_EQ(GetHostInfoes().hostname, "");
}

TEST_F(MachineIdTest, SystemDrive) {
  fakes_.system.SetEnv("SystemDrive", std::string("D:"));
  EXPECT_EQ(*GetWindowsInstallDrive(), "D:");
  EXPECT_TRUE(fakes_.process.Commands().empty()) << "no command is run";

  // Each host below stands for a new process: the drive is read again.
  platform::ScopedHost second(fakes_.host());
  fakes_.system.SetEnv("SystemDrive", std::nullopt);
  fakes_.process.SetProgramOutput("wmic", {0, "SystemDrive  \r\nE:           \r\n\r\n", "", false});
  EXPECT_EQ(*GetWindowsInstallDrive(), "E:");
  ASSERT_EQ(fakes_.process.CommandsFor("wmic").size(), 1u);
  EXPECT_EQ(fakes_.process.CommandsFor("wmic")[0].args,
            (std::vector<std::string>{"os", "get", "systemdrive"}));

  platform::ScopedHost third(fakes_.host());
  fakes_.process.SetProgramOutput("wmic", {0, "SystemDrive", "", false});
  auto failed = GetWindowsInstallDrive();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "Failed to get system drive");
}

TEST(MachineIdRulesTest, CommandOutputDecoding) {
  EXPECT_EQ(ConvertByte2String("\xc4\xe3\xba\xc3", "GB18030"), "你好");
  EXPECT_EQ(ConvertByte2String("plain", "GB18030"), "plain");
  // UTF-8 input passes through unchanged, even when it is not valid UTF-8 as here.
  EXPECT_EQ(ConvertByte2String("\xc4\xe3", "UTF-8"), "\xc4\xe3");
  EXPECT_EQ(FormatPercent(0), "0.00");
  EXPECT_EQ(FormatPercent(99.999), "100.00");
  // A total of zero must give 0 rather than a division by zero.
  EXPECT_EQ(MemoryUsedPercent(0, 0), 0);
}

}  // namespace
}  // namespace brim::machineid
