// The secrets checker the whole-process tests and the demo end with: the C++ one and the shell
// one must find the same leaks and the same loosely kept keys.
#include "tests/support/secrets_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/test_pki.h"

namespace brim::testsupport {
namespace {

struct Fixture {
  std::string name;
  std::string file;  // relative to the scanned folder
  std::string text;
  unsigned mode;
  bool leaks;  // what a scan for kSecrets and the key's lines must say
};

void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.name; }

const std::vector<std::string> kSecrets = {"eyJhbGciOiJub25lIn0.eyJ1c2VyIjoibGVpIn0.",
                                           "refresh/e2e+token 1", "r1"};

class SecretsScanTest : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("brim-secrets-scan");
    key_ = MakeCa("scan ca").key;
    other_key_ = MakeCa("deployed ca").key;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Secrets() const {
    auto secrets = kSecrets;
    for (auto& line : PemBodyLines(key_)) secrets.push_back(line);
    return secrets;
  }

  // The shell checker's exit code on the same secrets and folder.
  int ShellScan() const {
    std::string command = "bash " BRIM_SOURCE_DIR "/scripts/secrets-scan.sh";
    for (const auto& s : kSecrets) command += " -s '" + s + "'";
    WriteText(dir_ + "/.secrets-key.pem", key_);
    command += " -k '" + dir_ + "/.secrets-key.pem'";
    command += " '" + dir_ + "/out' 2>/dev/null >/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
  std::string key_;        // handed to the system: must not appear anywhere
  std::string other_key_;  // the system's own key: may sit in a key file, owner-only
};

TEST_P(SecretsScanTest, FindsLeaksAndLooseKeys) {
  const Fixture& f = GetParam();
  WriteText(dir_ + "/out/clean.log", "2026-01-01 INFO login state -> Login\n");
  const std::string path = dir_ + "/out/" + f.file;
  std::string text = f.text;
  for (const auto& [mark, pem] : {std::pair{"<key>", key_}, std::pair{"<own-key>", other_key_}}) {
    if (auto at = text.find(mark); at != std::string::npos) {
      text.replace(at, strlen(mark), pem);
    }
  }
  WriteText(path, text);
  ASSERT_EQ(::chmod(path.c_str(), f.mode), 0);

  const auto findings = ScanForSecrets(Secrets(), {dir_ + "/out", dir_ + "/missing"});
  EXPECT_EQ(!findings.empty(), f.leaks) << (findings.empty() ? "" : findings.front());
  for (const auto& finding : findings) {
    EXPECT_EQ(finding.rfind(path, 0), 0U) << finding;
    for (const auto& secret : kSecrets) {
      if (secret.size() >= 8) {
        EXPECT_EQ(finding.find(secret), std::string::npos);
      }
    }
  }
  EXPECT_EQ(ShellScan(), f.leaks ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretsScanTest,
    ::testing::Values(
        Fixture{"clean", "core.log", "state Login\ntoken set\n", 0644, false},
        Fixture{"token_in_a_line", "core.log",
                "x\nAUTH token=eyJhbGciOiJub25lIn0.eyJ1c2VyIjoibGVpIn0.sig\n", 0644, true},
        Fixture{"json_escaped", "host/state.json", R"({"r":"refresh\/e2e+token 1"})", 0644, true},
        Fixture{"percent_encoded", "curl.trace", "GET /x?refresh_token=refresh%2Fe2e%2Btoken%201",
                0644, true},
        Fixture{"short_secret_is_ordinary_text", "core.log", "r1 r1 r1\n", 0644, false},
        Fixture{"key_owner_only", "tunnel/client.key", "<own-key>", 0600, false},
        Fixture{"key_readable_by_group", "tunnel/client.key", "<own-key>", 0640, true},
        Fixture{"private_key_inside_a_config", "tunnel/brim.ovpn", "remote 198.18.0.1\n<own-key>",
                0644, true},
        Fixture{"key_body_in_a_log", "core.log", "<key>", 0600, true}),
    [](const auto& info) { return info.param.name; });

TEST(SecretEncodingsTest, FormsDifferOnlyWhereTheTextNeedsEscaping) {
  EXPECT_EQ(SecretEncodings("plainsecret").size(), 2U);  // as is, hex
  const auto forms = SecretEncodings("a/b c\"d");
  ASSERT_EQ(forms.size(), 4U);
  EXPECT_EQ(forms[1], "a\\/b c\\\"d");
  EXPECT_EQ(forms[2], "a%2Fb%20c%22d");
  EXPECT_EQ(forms[3], "612f6220632264");
}

}  // namespace
}  // namespace brim::testsupport
