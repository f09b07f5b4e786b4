// The pure parts of `brimctl diag`: the masking of secrets and personal values, the tar.gz
// writer (read back by the system's tar), the reader of rotated logs and the certificate summary.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_run.h"
#include "tests/support/test_pki.h"
#include "tools/brimctl/bundle.h"
#include "tools/brimctl/command.h"
#include "tools/brimctl/log_follow.h"
#include "tools/brimctl/redact.h"

namespace brim::ctl {
namespace {

constexpr const char* kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VyX25hbWUiOiJkZW1vIn0.c2lnbmF0dXJlU2VjcmV0";

TEST(MaskSecrets, EveryKindOfSecretGoesAndItsContextStays) {
  struct Case {
    std::string line;
    std::vector<std::string> secrets;  // none may be left
    std::vector<std::string> context;  // all must be left
  } cases[] = {
      {std::string("2026-01-01 10:00:00 [INFO] set token ") + kJwt + " for the session",
       {kJwt, "c2lnbmF0dXJlU2VjcmV0"},
       {"[INFO] set token ", " for the session"}},
      {R"({"token":"opaque-access-1","refreshToken":"opaque-refresh-2","code":200})",
       {"opaque-access-1", "opaque-refresh-2"},
       {R"("token":"[REDACTED]")", R"("refreshToken":"[REDACTED]")", R"("code":200)"}},
      {R"({"password": "hunter2-pw", "passwd":"pw-two-x", "client_secret":"s3cr3t-val"})",
       {"hunter2-pw", "pw-two-x", "s3cr3t-val"},
       {R"("password": "[REDACTED]")", "passwd", "client_secret"}},
      {"url?user=a&token=abc123def456&x=1 key=0xDEADBEEF99 secret: plain-secret-9",
       {"abc123def456", "0xDEADBEEF99", "plain-secret-9"},
       {"url?user=a&token=[REDACTED]&x=1", "key=[REDACTED]", "secret: [REDACTED]"}},
      {R"({"msg":"escaped \"quote\" inside","token":"with \"esc\" tok-99x"})",
       {"tok-99x"},
       {R"("msg":"escaped \"quote\" inside")"}},
      {"Claims from token username -> zhangsan fullname -> Zhang San Feng mobile -> 13800138000",
       {"zhangsan", "Zhang San Feng", "13800138000"},
       {"Claims from token username -> [REDACTED] fullname -> [REDACTED] mobile -> [REDACTED]"}},
      {R"({"user_name":"lisi","full_name":"李四","mobile":"13900139000","exp":4102444800})",
       {"lisi", "李四", "13900139000"},
       {R"("exp":4102444800)", R"("user_name":"[REDACTED]")"}},
      {R"({"userName":"wangwu","mobile":13700137000})", {"wangwu", "13700137000"}, {"userName"}},
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7\n"
       "-----END PRIVATE KEY-----\nafter the key",
       {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", "BKcwggSjAgEAAoIBAQC7"},
       {"-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----", "after the key"}},
      {"cut off: -----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBn\n",
       {"MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBn"},
       {"cut off: -----BEGIN EC PRIVATE KEY-----"}},
      // `brimctl status --json`: the user goes, the token's object stays an object.
      {R"({"loginState":"Login","user":"wangwu-x","token":{"present":true,"expires":1},"n":1})",
       {"wangwu-x"},
       {R"("user":"[REDACTED]","token":{"present":true,"expires":1},"n":1})"}},
      // OpenVPN's inline secrets go; the certificates and the directives around them stay.
      {"remote 198.18.0.1 1194\n<cert>\nMIIBcertbody\n</cert>\n<key>\n-----BEGIN PRIVATE KEY-----\n"
       "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49\n-----END PRIVATE KEY-----\n</key>\n<tls-crypt>\n"
       "-----BEGIN OpenVPN Static key V1-----\n0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"
       "-----END OpenVPN Static key V1-----\n</tls-crypt>\n<auth-user-pass>\nvpnuser-77\n"
       "vpnpass-88\n</auth-user-pass>\nverb 3\n",
       {"MIGHAgEAMBMGByqGSM49AgEGCCqGSM49", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "vpnuser-77",
        "vpnpass-88"},
       {"remote 198.18.0.1 1194\n<cert>\nMIIBcertbody\n</cert>\n<key>\n", "</key>\n<tls-crypt>\n",
        "</tls-crypt>\n<auth-user-pass>\n[REDACTED]\n</auth-user-pass>\nverb 3\n"}},
      {"2026 [INFO] <tls-auth>\n-----BEGIN OpenVPN Static key V1-----\nabcdef0123456789abcdef\n"
       "-----END OpenVPN Static key V1-----\n</tls-auth>",
       {"abcdef0123456789abcdef"},
       {"2026 [INFO] <tls-auth>\n[REDACTED]\n</tls-auth>"}},
      {"static: -----BEGIN OpenVPN Static key V1-----\n00112233445566778899\n"
       "-----END OpenVPN Static key V1----- done",
       {"00112233445566778899"},
       {"static: -----BEGIN OpenVPN Static key V1-----\n[REDACTED]\n"
        "-----END OpenVPN Static key V1----- done"}},
      // Not secrets: left as they are.
      {"[client message][network]: 管理通道连接成功 code=200 state Connected -> Disconnected",
       {},
       {"[client message][network]: 管理通道连接成功 code=200 state Connected -> Disconnected"}},
      {"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ\n-----END CERTIFICATE-----",
       {},
       {"MIIBszCCAVmgAwIBAgIUQ"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string masked = MaskSecrets(c.line);
    for (const auto& secret : c.secrets)
      EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    for (const auto& kept : c.context) EXPECT_NE(masked.find(kept), std::string::npos) << masked;
    EXPECT_EQ(MaskSecrets(masked), masked) << "masking twice changes nothing";
  }
}

TEST(MaskSecrets, WholeLogLosesEverySecret) {
  std::string log;
  const std::vector<std::string> secrets = {kJwt,          "refresh-opaque-777",
                                            "hunter2-pw",  "zhangsan",
                                            "13800138000", "MIIEvQIBADANBgkqhkiG9w0"};
  log += std::string("2026 [DEBU] token: ") + kJwt + "\n";
  log += "2026 [INFO] {\"refreshToken\": \"refresh-opaque-777\"}\n";
  log += "2026 [INFO] password=hunter2-pw\n";
  log += "2026 [INFO] Claims from token username -> zhangsan fullname ->  mobile -> 13800138000\n";
  log +=
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0\n-----END RSA PRIVATE KEY-----\n";
  log += "2026 [INFO] Watching User Token.\n";
  const std::string masked = MaskSecrets(log);
  for (const auto& secret : secrets) EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  EXPECT_NE(masked.find("2026 [INFO] Watching User Token.\n"), std::string::npos) << masked;
  EXPECT_EQ(std::count(masked.begin(), masked.end(), '\n'),
            std::count(log.begin(), log.end(), '\n'))
      << "lines stay lines";
}

std::string Output(const std::string& command) { return testsupport::RunCommand(command).out; }

TEST(TarGz, SystemTarReadsTheMembersBack) {
  const std::string dir = testsupport::MakeTempDir("brimctl_targz");
  const std::string big(70000, 'x');  // more than one block, not a multiple of 512
  std::string archive;
  std::string error;
  ASSERT_TRUE(TarGz({{"top/a.txt", "alpha\n"}, {"top/sub/empty", ""}, {"top/big", big}}, 1700000000,
                    archive, error))
      << error;
  ASSERT_EQ(archive.substr(0, 2), std::string("\x1f\x8b"));
  {
    std::ofstream out(dir + "/b.tar.gz", std::ios::binary);
    out << archive;
  }
  EXPECT_EQ(Output("tar tzf " + dir + "/b.tar.gz"), "top/a.txt\ntop/sub/empty\ntop/big\n");
  ASSERT_EQ(std::system(("tar xzf " + dir + "/b.tar.gz -C " + dir).c_str()), 0);
  std::ifstream in(dir + "/top/big", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), big);
  std::filesystem::remove_all(dir);
}

TEST(TarGz, NamesThatWouldLeaveTheFolderAreRefused) {
  for (const std::string& name : std::vector<std::string>{"../etc/passwd", "/abs", "a/../../b", "",
                                                          "a//b", std::string(100, 'n')}) {
    std::string archive;
    std::string error;
    EXPECT_FALSE(TarGz({{name, "x"}}, 0, archive, error)) << name;
    EXPECT_FALSE(error.empty());
  }
}

TEST(Gunzip, ReadsWhatGzipWroteAndRefusesTheRest) {
  const std::string dir = testsupport::MakeTempDir("brimctl_gunzip");
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "2026 [INFO] line " + std::to_string(i) + "\n";
  {
    std::ofstream out(dir + "/log", std::ios::binary);
    out << text;
  }
  ASSERT_EQ(std::system(("gzip -k " + dir + "/log").c_str()), 0);
  std::ifstream in(dir + "/log.gz", std::ios::binary);
  std::stringstream gz;
  gz << in.rdbuf();
  std::string out;
  std::string error;
  ASSERT_TRUE(Gunzip(gz.str(), 1U << 20U, out, error)) << error;
  EXPECT_EQ(out, text);
  ASSERT_TRUE(Gunzip(gz.str(), 100, out, error));
  EXPECT_EQ(out, text.substr(0, 100)) << "cut at the limit";
  EXPECT_FALSE(Gunzip(gz.str().substr(0, gz.str().size() / 2), 1U << 20U, out, error));
  EXPECT_FALSE(Gunzip("plain text, not gzip", 1U << 20U, out, error));
  EXPECT_FALSE(Gunzip("", 1U << 20U, out, error));
  std::filesystem::remove_all(dir);
}

TEST(CertificateSummary, FingerprintAndExpiryNeverTheKey) {
  auto ca = testsupport::MakeCa("summary ca");
  const std::string summary = CertificateSummary(ca.cert + ca.key);
  EXPECT_NE(summary.find("summary ca"), std::string::npos) << summary;
  EXPECT_NE(summary.find("not after: "), std::string::npos) << summary;
  // "sha256: " and 32 bytes as colon-separated hex.
  const auto at = summary.find("sha256: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(summary.find('\n', at) - (at + 8), 32U * 3 - 1) << summary;
  EXPECT_EQ(summary.find("PRIVATE"), std::string::npos);
  EXPECT_TRUE(CertificateSummary(ca.key).empty());
  EXPECT_TRUE(CertificateSummary("not a pem").empty());
}

}  // namespace
}  // namespace brim::ctl

namespace brim::ctl {
namespace {

TEST(LastLines, CountsLinesFromTheEnd) {
  struct Case {
    const char* text;
    size_t lines;
    const char* expected;
  } cases[] = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc\n", 5, "a\nb\nc\n"},
      {"a\nb\nc", 1, "c"},
      {"a\nb\nc\n", 0, ""},
      {"", 3, ""},
      {"\n\n", 1, "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastLines(c.text, c.lines), c.expected) << c.text << " " << c.lines;
  }
}

// The writer appends, renames the file away and starts a new one, or cuts it: nothing written
// is lost or shown twice.
TEST(LogFollower, FollowsGrowthRotationAndTruncation) {
  const std::string dir = testsupport::MakeTempDir("log_follow");
  const std::string path = dir + "/service.log";
  auto append = [](const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
  };
  LogFollower missing(dir + "/none.log");
  std::string text;
  std::string error;
  EXPECT_FALSE(missing.Tail(5, text, error));
  EXPECT_NE(error.find("none.log"), std::string::npos);

  append(path, "one\ntwo\nthree\n");
  LogFollower follower(path);
  ASSERT_TRUE(follower.Tail(2, text, error)) << error;
  EXPECT_EQ(text, "two\nthree\n");
  EXPECT_EQ(follower.Poll(), "");
  append(path, "four\n");
  EXPECT_EQ(follower.Poll(), "four\n");

  // Rotation: the last lines of the old file, then the new file from its start.
  append(path, "five\n");
  std::filesystem::rename(path, path + ".1");
  append(path, "six\n");
  EXPECT_EQ(follower.Poll(), "five\nsix\n");
  append(path, "seven\n");
  EXPECT_EQ(follower.Poll(), "seven\n");

  // Cut to nothing and written again: read from the start.
  std::ofstream(path, std::ios::trunc | std::ios::binary) << "eight\n";
  EXPECT_EQ(follower.Poll(), "eight\n");

  // A burst larger than one read comes in pieces, whole in the end.
  append(path, std::string(3000, 'x'));
  std::string burst = follower.Poll(1024);
  EXPECT_EQ(burst.size(), 1024u);
  for (int i = 0; i < 5; ++i) burst += follower.Poll(1024);
  EXPECT_EQ(burst, std::string(3000, 'x'));

  // Tail reads only the end of a large file.
  ASSERT_TRUE(follower.Tail(1, text, error, 16)) << error;
  EXPECT_EQ(text, std::string(16, 'x'));
  std::filesystem::remove_all(dir);
}

// Whatever answers on the diagnostics port is read with a cap, and a refusal says its reason.
TEST(DiagnosticsGet, EndlessBodyIsCutAndARefusalGivesItsReason) {
  httplib::Server server;
  server.Get("/fine", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("all well", "text/plain");
  });
  server.Get("/sick", [](const httplib::Request&, httplib::Response& response) {
    response.status = 503;
    response.set_content("channel down\x01\nsecond line " + std::string(4096, 'x'), "text/plain");
  });
  server.Get("/endless", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      const std::string chunk(1 << 20, 'z');
      // Twice the cap at most, so the server's loop ends even if the client kept reading.
      for (size_t sent = 0; sent < 2 * kMaxDiagnosticsBody; sent += chunk.size()) {
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      sink.done();
      return true;
    });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&server] { server.listen_after_bind(); });
  Context ctx;
  ctx.diag_address = "127.0.0.1:" + std::to_string(port);
  ctx.timeout_seconds = 10;

  std::string body;
  std::string error;
  EXPECT_TRUE(DiagnosticsGet(ctx, "/fine", body, error, 5)) << error;
  EXPECT_EQ(body, "all well");

  body.clear();
  EXPECT_FALSE(DiagnosticsGet(ctx, "/sick", body, error, 5));
  EXPECT_NE(error.find("answered status 503 for /sick: channel down?"), std::string::npos) << error;
  EXPECT_EQ(error.find("second line"), std::string::npos) << error;
  EXPECT_TRUE(body.empty());

  EXPECT_FALSE(DiagnosticsGet(ctx, "/endless", body, error, 5));
  EXPECT_NE(error.find("sent more than 32 MiB for /endless"), std::string::npos) << error;
  EXPECT_TRUE(body.empty());

  server.stop();
  serving.join();
}

}  // namespace
}  // namespace brim::ctl
