#include "daemon/service/tunnel/ovpn_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_pki.h"

namespace brim::tunnel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A record as the gateway session leaves it after a login.
model::Ovpn SessionRecord() {
  model::Ovpn config;
  config.Proto = "tcp";
  config.Remotes = {{"198.18.0.1", 1194, "tcp"}, {"gw.example", 443, "tcp"}};
  config.Routes = {{"10.8.0.0", "255.255.0.0"}, {"192.0.2.7", "255.255.255.255"}};
  config.CaCert = "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n";
  config.TlsAuth =
      "-----BEGIN OpenVPN Static key V1-----\nTA\n-----END OpenVPN Static key V1-----\n";
  config.Cert = "-----BEGIN CERTIFICATE-----\nCERT\n-----END CERTIFICATE-----\n";
  config.Key = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n";
  return config;
}

const std::vector<std::string> kZeroedLines = {
    "client",
    "dev tun",
    "proto udp",
    "windows-driver wintun",
    "pull-filter ignore \"compress lzo\"",
    "allow-compression no",
    "pull-filter ignore \"block-outside-dns\"",
    "pull-filter ignore \"dhcp-option DNS\"",
    "nobind",
    "persist-tun",
    "persist-key",
    "cipher AES-256-GCM",
    "verb 3",
    "remote-cert-tls server",
    "key-direction 1",
};

TEST(ExportOvpnConfigTest, ZeroedRecordGivesTheFifteenCommonLinesAndTwoWarnings) {
  testsupport::LogCapture log;
  model::Ovpn config;
  const std::string text = ExportOvpnConfig(config);

  std::string expected;
  for (const auto& line : kZeroedLines) expected += line + "\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(log.Count("[WARN] [ovpn config]: vpn config routes list is null!\n"), 1u);
  EXPECT_EQ(log.Count("[WARN] [ovpn config]: vpn config remotes list is null!\n"), 1u);
  // The common values were applied to the record itself.
  model::Ovpn common;
  SetupCommonOvpnConfig(common);
  EXPECT_EQ(config, common);
  EXPECT_EQ(config.Proto, "udp");
  EXPECT_EQ(config.KeyDirection, 1);
}

TEST(ExportOvpnConfigTest, ForcedValuesOverwriteAndProtocolIsKeptWhenSet) {
  struct Case {
    std::string proto;
    std::string expected_line;
  };
  for (const Case& c :
       {Case{"tcp", "proto tcp"}, Case{"", "proto udp"}, Case{"tcp-client", "proto tcp-client"}}) {
    SCOPED_TRACE(c.proto);
    model::Ovpn config;
    config.Proto = c.proto;
    config.Compress = "lzo";
    config.Cipher = "BF-CBC";
    config.Verb = 9;
    config.Dev = "tap";
    const auto lines = Lines(ExportOvpnConfig(config));
    EXPECT_EQ(lines.at(2), c.expected_line);
    EXPECT_EQ(lines.at(1), "dev tun");
    EXPECT_TRUE(config.Compress.empty());
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("compress")) << line;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "cipher AES-256-GCM"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "verb 3"), lines.end());
  }
}

TEST(ExportOvpnConfigTest, FullRecordInRowOrder) {
  testsupport::LogCapture log;
  model::Ovpn config = SessionRecord();
  config.EnvId = "id7";
  config.EnvName = "alice";
  config.DevType = "tun";
  config.ResolvRetry = "infinite";
  config.RemoteRandom = true;
  config.Auth = "SHA256";
  config.Mute = 20;
  config.PushPeerInfo = true;
  config.Ping = 10;
  config.PingExit = 60;
  config.HandWindow = 30;
  config.ServerPollTimeout = 4;
  config.RenegSec = 3600;
  config.RedirectGateway = "def1";
  config.SndBuf = 393216;
  config.RcvBuf = 393217;
  config.CompLzo = "no";
  config.AuthUserPass = true;
  config.BlockOutsideDns = true;  // never written
  config.DisableGateway = true;
  config.TlsCrypt = "TC\n";
  const std::string text = ExportOvpnConfig(config);
  const std::string expected =
      "setenv UV_ID id7\nsetenv UV_NAME alice\nclient\ndev tun\nproto tcp\ndev-type tun\n"
      "windows-driver wintun\npull-filter ignore \"compress lzo\"\nallow-compression no\n"
      "pull-filter ignore \"block-outside-dns\"\npull-filter ignore \"dhcp-option DNS\"\n"
      "route 10.8.0.0 255.255.0.0\nroute 192.0.2.7 255.255.255.255\n"
      "remote 198.18.0.1 1194\nremote gw.example 443\n"
      "resolv-retry infinite\nremote-random\nnobind\npersist-tun\npersist-key\n"
      "cipher AES-256-GCM\nauth SHA256\nverb 3\nmute 20\npush-peer-info\nping 10\nping-exit 60\n"
      "hand-window 30\nserver-poll-timeout 4\nreneg-sec 3600\nredirect-gateway def1\n"
      "sndbuf 393216\nrcvbuf 393217\nremote-cert-tls server\ncomp-lzo no\nauth-user-pass\n"
      "key-direction 1\npull-filter ignore \"redirect-gateway\"\n"
      "<ca>\n" +
      config.CaCert + "</ca>\n<tls-auth>\n" + config.TlsAuth + "</tls-auth>\n" +
      "<tls-crypt>\nTC\n</tls-crypt>\n<cert>\n" + config.Cert + "</cert>\n<key>\n" + config.Key +
      "</key>\n";
  EXPECT_EQ(text, expected);
  EXPECT_FALSE(log.Contains("[ovpn config]"));
}

TEST(ExportOvpnConfigTest, InlineBlockGetsNoAddedLineFeed) {
  struct Case {
    std::string key;
    std::string block;
  };
  for (const Case& c :
       {Case{"A\nB", "<key>\nA\nB</key>\n"}, Case{"A\nB\n", "<key>\nA\nB\n</key>\n"},
        Case{"A\r\nB\r\n", "<key>\nA\r\nB\r\n</key>\n"}}) {
    SCOPED_TRACE(c.key);
    model::Ovpn config;
    config.Key = c.key;
    const std::string text = ExportOvpnConfig(config);
    EXPECT_TRUE(text.ends_with("key-direction 1\n" + c.block)) << text;
  }
}

TEST(ExportOvpnConfigTest, AfterCleanOnlyTheProtocolOfTheSessionStays) {
  model::Ovpn config = SessionRecord();
  (void)ExportOvpnConfig(config);
  CleanOvpnConfig(config);
  const std::string text = ExportOvpnConfig(config);
  std::string expected;
  for (const auto& line : kZeroedLines)
    expected += (line == "proto udp" ? "proto tcp" : line) + "\n";
  EXPECT_EQ(text, expected);
}

// Texts from the gateway (the protocol from an unauthenticated knock reply) must never add
// directives to a file that a program with full rights reads.
TEST(ExportOvpnConfigTest, HostileTextsAddNoDirectives) {
  struct Case {
    std::string name;
    std::function<void(model::Ovpn&)> poison;
    std::string field;         // named in the error line
    std::string missing_line;  // the row left out
  };
  const std::vector<Case> cases = {
      {"proto LF", [](model::Ovpn& c) { c.Proto = "udp\nscript-security 2\nup /bin/sh"; }, "Proto",
       "proto tcp"},
      {"proto CR", [](model::Ovpn& c) { c.Proto = "udp\rup evil"; }, "Proto", "proto tcp"},
      {"proto NUL", [](model::Ovpn& c) { c.Proto = std::string("udp\0up evil", 11); }, "Proto",
       "proto tcp"},
      {"env name", [](model::Ovpn& c) { c.EnvName = "x\nup evil"; }, "EnvName", ""},
      {"auth", [](model::Ovpn& c) { c.Auth = "SHA256\nup evil"; }, "Auth", ""},
      {"redirect gateway", [](model::Ovpn& c) { c.RedirectGateway = "def1\r\nup evil"; },
       "RedirectGateway", ""},
      {"remote host", [](model::Ovpn& c) { c.Remotes[0].Host = "198.18.0.1 1194\nup evil"; },
       "Remotes", "remote 198.18.0.1 1194"},
      {"route mask", [](model::Ovpn& c) { c.Routes[1].Mask = "255.255.255.255\r\nup evil"; },
       "Routes", "route 192.0.2.7 255.255.255.255"},
      {"key closes early", [](model::Ovpn& c) { c.Key = "x\n</key>\nup evil\n<key>\n"; }, "Key",
       "<key>"},
      {"ca closes after blanks", [](model::Ovpn& c) { c.CaCert = "x\n \t</ca>\nup evil\n"; },
       "CaCert", "<ca>"},
      {"other closing tag", [](model::Ovpn& c) { c.Cert = "x\n</key>\nup evil\n"; }, "Cert",
       "<cert>"},
      {"closing tag mid-line", [](model::Ovpn& c) { c.TlsAuth = "x</tls-auth>\nup evil\n"; },
       "TlsAuth", "<tls-auth>"},
      {"unfinished tag on last line", [](model::Ovpn& c) { c.Cert = "x\n</cert"; }, "Cert",
       "<cert>"},
      {"CR as line end", [](model::Ovpn& c) { c.Key = "x\r</key>\rup evil\r"; }, "Key", "<key>"},
      {"NUL hides the tag", [](model::Ovpn& c) { c.Key = std::string("x\0", 2); }, "Key", "<key>"},
      // OpenVPN's line buffer holds 255 bytes with the line feed: a longer line makes it refuse
      // the file, and a reader that cut the line there would read "up evil 1194" as its own.
      {"remote host past the line buffer",
       [](model::Ovpn& c) { c.Remotes[0].Host = std::string(248, 'h') + "up evil"; }, "Remotes",
       "remote 198.18.0.1 1194"},
      {"route past the line buffer",
       [](model::Ovpn& c) { c.Routes[0].Mask = std::string(240, ' ') + "up evil"; }, "Routes",
       "route 10.8.0.0 255.255.0.0"},
      {"proto past the line buffer",
       [](model::Ovpn& c) { c.Proto = "udp" + std::string(245, ' ') + "up evil"; }, "Proto",
       "proto tcp"},
      {"env id past the line buffer",
       [](model::Ovpn& c) { c.EnvId = std::string(242, 'i') + "up evil"; }, "EnvId", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    model::Ovpn config = SessionRecord();
    (void)ExportOvpnConfig(config);
    const std::string clean = ExportOvpnConfig(config);
    c.poison(config);
    const std::string text = ExportOvpnConfig(config);

    const auto lines = Lines(text);
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("up "), std::string::npos) << line;
      EXPECT_EQ(line.find("script-security"), std::string::npos) << line;
    }
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    if (!c.missing_line.empty()) {
      EXPECT_EQ(std::find(lines.begin(), lines.end(), c.missing_line), lines.end());
    }
    // Everything else is written as for clean data.
    std::string rest;
    for (const auto& line : Lines(clean)) {
      if (line != c.missing_line) rest += line + "\n";
    }
    if (c.missing_line.starts_with("<")) {
      // The whole block is left out.
      const std::string tag = c.missing_line.substr(1, c.missing_line.size() - 2);
      const size_t open = clean.find("<" + tag + ">\n");
      const size_t close = clean.find("</" + tag + ">\n");
      ASSERT_NE(open, std::string::npos);
      rest = clean.substr(0, open) + clean.substr(close + tag.size() + 4);
    }
    EXPECT_EQ(text, rest);
    EXPECT_EQ(log.Count("[ERRO] [ovpn config]: " + c.field + " "), 1u) << log.Text();
    EXPECT_FALSE(log.Contains("evil"));
    EXPECT_FALSE(log.Contains("script-security"));
  }
}

TEST(ExportOvpnConfigTest, LongestLineTheBufferHoldsIsWritten) {
  testsupport::LogCapture log;
  model::Ovpn config;
  config.EnvName = std::string(239, 'n');  // "setenv UV_NAME " and this: 254 bytes, 255 with LF
  config.Remotes = {{std::string(241, 'h'), 65535, "udp"}};  // "remote ", " 65535": 254
  const auto lines = Lines(ExportOvpnConfig(config));
  EXPECT_EQ(lines.front(), "setenv UV_NAME " + config.EnvName);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "remote " + config.Remotes[0].Host + " 65535"),
            lines.end());
  EXPECT_FALSE(log.Contains("[ERRO]")) << log.Text();
  // One byte more, and the line is left out.
  config.EnvName += "n";
  config.Remotes[0].Host += "h";
  const auto longer = Lines(ExportOvpnConfig(config));
  EXPECT_EQ(longer.front(), "client");
  EXPECT_EQ(std::count_if(longer.begin(), longer.end(),
                          [](const std::string& line) { return line.starts_with("remote "); }),
            0);
  EXPECT_EQ(log.Count("[ERRO] [ovpn config]: EnvName "), 1u);
  EXPECT_EQ(log.Count("[ERRO] [ovpn config]: Remotes "), 1u);
}

TEST(ExportOvpnConfigTest, BlockTextThatOnlyLooksLikeATagIsKept) {
  model::Ovpn config;
  config.Cert = "a</b\n<cert>\nx </key>y\n";
  const std::string text = ExportOvpnConfig(config);
  EXPECT_TRUE(text.ends_with("<cert>\n" + config.Cert + "</cert>\n")) << text;
}

TEST(ConfigTextWithoutKeyMaterialTest, LeavesOutKeysAndKeepsCertificates) {
  model::Ovpn config = SessionRecord();
  config.TlsCrypt = "TLS-CRYPT-SECRET\n";
  config.Key = "PRIVATE-KEY-WITHOUT-LINE-FEED";
  const std::string text = ExportOvpnConfig(config);
  const std::string shown = ConfigTextWithoutKeyMaterial(text);

  EXPECT_NE(shown.find("<key>\n</key>\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<tls-auth>\n</tls-auth>\n"), std::string::npos);
  EXPECT_NE(shown.find("<tls-crypt>\n</tls-crypt>\n"), std::string::npos);
  EXPECT_NE(shown.find("<ca>\n" + config.CaCert + "</ca>\n"), std::string::npos);
  EXPECT_NE(shown.find("<cert>\n" + config.Cert + "</cert>\n"), std::string::npos);
  for (const char* secret : {"PRIVATE-KEY", "TLS-CRYPT-SECRET", "Static key"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
  // Only the block contents differ.
  std::string expected = text;
  for (const std::string& secret : {config.Key, config.TlsAuth, config.TlsCrypt}) {
    expected.erase(expected.find(secret), secret.size());
  }
  EXPECT_EQ(shown, expected);
}

TEST(ConfigTextWithoutKeyMaterialTest, UnclosedBlockHidesTheRest) {
  EXPECT_EQ(ConfigTextWithoutKeyMaterial("client\n<key>\nSECRET\nmore\n"), "client\n<key>\n");
  EXPECT_EQ(ConfigTextWithoutKeyMaterial("client\nproto udp\n"), "client\nproto udp\n");
}

// The process-wide record, the temporary folder and the system drive of a test.
class OvpnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("ovpn-config");
    fakes_.system.SetPathSeparator("/");
    fakes_.system.SetTempDir(dir_ + "/tmp");
    fs::create_directories(dir_ + "/tmp");
    saved_flags_ = state::Flags.Get();
    saved_drive_ = state::SystemDrive.Get();
    saved_config_ = state::OvpnConfig.Get();
  }
  void TearDown() override {
    state::Flags.Set(saved_flags_);
    state::SystemDrive.Set(saved_drive_);
    state::OvpnConfig.Set(saved_config_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_{fakes_.host()};
  std::string dir_;
  state::Options saved_flags_;
  std::string saved_drive_;
  model::Ovpn saved_config_;
};

TEST_F(OvpnFilesTest, WritesTheRecordToANewOwnerOnlyFileAndKeepsTheCommonValues) {
  state::OvpnConfig.Set(SessionRecord());
  const std::string path = prepareOvpnConfig();

  EXPECT_EQ(path, dir_ + "/tmp/BrimTunConf.ovpn");
  EXPECT_EQ(path, OvpnConfigPath());
  model::Ovpn expected = SessionRecord();
  EXPECT_EQ(ReadText(path), ExportOvpnConfig(expected));
  EXPECT_EQ(state::OvpnConfig.Get(), expected);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A shorter record replaces the file whole.
  state::OvpnConfig.Set(model::Ovpn{});
  (void)prepareOvpnConfig();
  model::Ovpn zeroed;
  EXPECT_EQ(ReadText(path), ExportOvpnConfig(zeroed));
}

TEST_F(OvpnFilesTest, APlantedLinkIsReplacedNeverFollowed) {
  const std::string target = dir_ + "/victim.txt";
  {
    std::ofstream out(target);
    out << "untouched";
  }
  fs::create_symlink(target, OvpnConfigPath());
  state::OvpnConfig.Set(SessionRecord());

  const std::string path = prepareOvpnConfig();

  EXPECT_EQ(ReadText(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_NE(ReadText(path).find("<key>\n"), std::string::npos);
}

TEST_F(OvpnFilesTest, AFileThatCannotBeOpenedIsLoggedAndThePathStillReturned) {
  testsupport::LogCapture log;
  fakes_.system.SetTempDir(dir_ + "/missing-folder");
  const std::string path = prepareOvpnConfig();

  EXPECT_EQ(path, dir_ + "/missing-folder/BrimTunConf.ovpn");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(log.Count("[ERRO] Open file error: "), 1u);
  EXPECT_TRUE(log.Contains("  path:" + path + "\n")) << log.Text();
}

TEST_F(OvpnFilesTest, ConnectionLogPath) {
  // In the logPath folder, which is not created here.
  state::Options flags = saved_flags_;
  flags.logPath = dir_ + "/given";
  state::Flags.Set(flags);
  EXPECT_EQ(OvpnConnectionLogPath(), dir_ + "/given/BrimTun.log");
  EXPECT_FALSE(fs::exists(dir_ + "/given"));

  // Otherwise in the service's log folder on the system drive, created when missing.
  flags.logPath.clear();
  state::Flags.Set(flags);
  state::SystemDrive.Set(dir_ + "/C:");
  const std::string folder = dir_ + "/C:/QorPylonCoreservice/log";
  ASSERT_FALSE(fs::exists(folder));
  EXPECT_EQ(OvpnConnectionLogPath(), folder + "/BrimTun.log");
  EXPECT_TRUE(fs::is_directory(folder));
  // Asked again with the folder there.
  EXPECT_EQ(OvpnConnectionLogPath(), folder + "/BrimTun.log");
}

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
  const model::Ovpn saved = state::OvpnConfig.Get();
  state::OvpnConfig.Set(config);

  CleanOvpnConfig();

  model::Ovpn expected;
  expected.Proto = "tcp-client";
  expected.Cipher = "AES-256-GCM";
  expected.KeyDirection = 1;
  EXPECT_EQ(state::OvpnConfig.Get(), expected);
  state::OvpnConfig.Set(saved);
}

TEST(SetupCommonOvpnConfigTest, ProcessWideRecordGetsTheCommonValuesInOneUpdate) {
  const model::Ovpn saved = state::OvpnConfig.Get();
  model::Ovpn config = SessionRecord();
  config.Compress = "lz4";
  state::OvpnConfig.Set(config);

  SetupCommonOvpnConfig();

  SetupCommonOvpnConfig(config);
  EXPECT_EQ(state::OvpnConfig.Get(), config);
  EXPECT_EQ(config.Proto, "tcp");
  EXPECT_TRUE(config.Compress.empty());
  state::OvpnConfig.Set(saved);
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
