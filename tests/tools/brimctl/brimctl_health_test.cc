// Why something is wrong: the failed tunnel's causes and next steps, the health warnings of
// `status`, and the resource folder check, from what the service recorded.
#include "tools/brimctl/health.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_pki.h"

namespace brim::ctl {
namespace {

TEST(TunnelAdvice, KnownCausesMapToTheirRemedies) {
  const std::string not_found = "Openvpn tunnel established failed! msg: program not found: ";
  const struct {
    const char* name;
    RunErrors errors;
    std::string cause_has;
    std::string next_has;
  } cases[] = {
      {"missing executable in a folder",
       {not_found + "/opt/res/cli/OvBrimVPNService.exe", "", ""},
       "/opt/res/cli/OvBrimVPNService.exe is not there (resource folder /opt/res)",
       "brimctl ui set-client-option DIR"},
      {"missing executable, Windows separators",
       {not_found + "C:\\res\\cli\\OvBrimVPNService.exe", "", ""},
       "(resource folder C:\\res)",
       "brimctl ui set-client-option DIR"},
      {"no resource folder at all",
       {not_found + "cli/OvBrimVPNService.exe", "", ""},
       "no resource folder is set",
       "cli/OvBrimVPNService.exe"},
      // The executable's absence explains the run even when the adapter failed too.
      {"missing executable beats adapter",
       {not_found + "/r/cli/OvBrimVPNService.exe", "[create wintun]: tapctl failed", ""},
       "is not there",
       "set-client-option"},
      {"adapter failure",
       {"Openvpn tunnel established failed! msg: EOF",
        "[create wintun]: error occur when executing command: exit status 1", ""},
       "the virtual adapter could not be made: [create wintun]: error occur",
       "driver/ holds tapctl.exe"},
      {"gateway refused the knock",
       {"", "", "read from udp error : timeout"},
       "the gateway refused or did not answer the knock: read from udp error : timeout",
       "brimctl net inspect"},
      {"connect time-out",
       {"Openvpn process has been stopped due to connecting time out!", "", ""},
       "within the connect time-out",
       "brimctl net inspect"},
      {"configuration not written",
       {"Open file error: Permission denied  path:/x/client.ovpn", "", ""},
       "could not write the tunnel's configuration: Open file error",
       "brimctl logs"},
      {"executable ended early",
       {"Openvpn tunnel established failed! msg: EOF", "", ""},
       "ended before the tunnel came up",
       "[openvpn stderr]"},
      {"unknown text is shown as it is",
       {"something new", "", ""},
       "something new",
       "brimctl logs"},
      {"nothing recorded", {"", "", ""}, "recorded no error", "brimctl logs"},
      // A path that does not end in the executable's place names no folder.
      {"odd path",
       {not_found + "/elsewhere/vpn.exe", "", ""},
       "/elsewhere/vpn.exe is not there",
       "set-client-option"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TunnelAdvice advice = AdviseTunnelFailure(c.errors);
    EXPECT_NE(advice.cause.find(c.cause_has), std::string::npos) << advice.cause;
    EXPECT_NE(advice.next.find(c.next_has), std::string::npos) << advice.next;
  }
}

SeenError Seen(const std::string& subsystem, const std::string& text, std::int64_t time_ms,
               std::uint64_t sequence = 0) {
  return {subsystem, text, time_ms, "t", sequence};
}

TEST(HealthWarnings, FromTheGatheredStatus) {
  const std::map<std::string, SeenError> errors = {
      {"channel", Seen("channel", "Tls conn dial failed:Connection refused", 5000)},
      {"tunnel",
       Seen("tunnel", "Openvpn process has been stopped due to connecting time out!", 200000)},
      // Long before the tunnel's run: not its cause.
      {"adapter", Seen("adapter", "[create wintun]: old", 1000)},
      {"login", Seen("login", "Login failed due to waiting Mgm server response timeout!", 9000)},
  };
  const struct {
    const char* name;
    HealthInput input;
    std::vector<std::string> want;
  } cases[] = {
      {"all well", {"Login", "Connected", "Connected", errors}, {}},
      {"reconnected counts as up", {"Login", "Reconnected", "Disconnected", errors}, {}},
      // A knock without a login (yet) is no problem: the UI logs in when it likes.
      {"connected but not logged in", {"Logout", "Connected", "Disconnected", errors}, {}},
      {"logged out, channel failed", {"Logout", "Failed", "Disconnected", errors}, {}},
      {"channel unknown: no warning on a guess", {"Login", std::nullopt, "Connected", errors}, {}},
      {"logged in, channel down",
       {"Login", "Reconnecting", "Connected", errors},
       {"logged in, but the management channel is down (Reconnecting): Tls conn dial "
        "failed:Connection refused"}},
      {"logged in, channel down, no error recorded",
       {"Login", "Disconnected", "Connected", {}},
       {"logged in, but the management channel is down (Disconnected)"}},
      {"tunnel failed, old adapter error left out",
       {"Login", "Connected", "Failed", errors},
       {"tunnel Failed: the tunnel did not connect within the connect time-out (60 s); the "
        "gateway's tunnel server did not answer: run `brimctl net inspect`; `brimctl logs` shows "
        "the tunnel executable's output"}},
      {"login failed",
       {"LogFailed", "Connected", "Disconnected", errors},
       {"the last login failed: Login failed due to waiting Mgm server response timeout!; check "
        "the token and log in again (`brimctl up`)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HealthWarnings(c.input), c.want);
  }
  // Both at once, the channel first.
  const auto both = HealthWarnings({"Login", "Failed", "Failed", errors});
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[0].rfind("logged in, but the management channel is down (Failed)", 0), 0U);
  EXPECT_EQ(both[1].rfind("tunnel Failed: ", 0), 0U);
}

// The status page comes from another program: entries of the wrong shape are skipped, and the
// newest is the latest in time, then in the service's order of recording.
TEST(LastErrorsPage, ParsedLeniently) {
  const auto page = nlohmann::json::parse(R"({"lastErrors":{
      "tunnel":{"text":"a","timeMs":100,"sequence":3},
      "adapter":{"text":"b","timeMs":100,"sequence":4,"timeText":"then"},
      "dns":{"text":5},
      "knock":"not an object",
      "login":{"text":"old","timeMs":"soon"}}})");
  const auto errors = ParseLastErrors(page);
  EXPECT_EQ(errors.size(), 3U);
  EXPECT_EQ(errors.count("dns"), 0U);
  EXPECT_EQ(errors.at("login").time_ms, 0);
  const auto newest = NewestError(errors);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->subsystem, "adapter");
  EXPECT_EQ(newest->time_text, "then");
  for (const auto* hostile : {"null", "[]", R"({"lastErrors":[1,2]})", R"({"lastErrors":null})"}) {
    EXPECT_TRUE(ParseLastErrors(nlohmann::json::parse(hostile)).empty()) << hostile;
  }
  EXPECT_FALSE(NewestError({}).has_value());

  // Only what came at or after the run's start explains it.
  const RunErrors run = ErrorsSince(errors, 100);
  EXPECT_EQ(run.tunnel, "a");
  EXPECT_EQ(run.adapter, "b");
  EXPECT_EQ(ErrorsSince(errors, 101).tunnel, "");
}

TEST(ResourceDirWarning, NamesWhatIsMissing) {
  namespace fs = std::filesystem;
  const std::string dir = testsupport::MakeTempDir("resource_dir");
  testsupport::WriteText(dir + "/good/cli/OvBrimVPNService.exe", "exe");
  testsupport::WriteText(dir + "/file", "x");
  fs::create_directories(dir + "/empty");
  fs::create_directories(dir + "/dir-as-exe/cli/OvBrimVPNService.exe");
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {dir + "/good", ""},
      {dir + "/good/", ""},
      {dir + "/missing", "the folder " + dir + "/missing does not exist"},
      {dir + "/file", dir + "/file is not a folder"},
      {dir + "/empty", "the folder " + dir + "/empty has no cli/OvBrimVPNService.exe"},
      {dir + "/dir-as-exe", "has no cli/OvBrimVPNService.exe"},
      {"relative/nowhere", "(a relative folder: the service reads it from its own working"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string warning = ResourceDirWarning(c.path);
    if (c.want.empty()) {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_NE(warning.find(c.want), std::string::npos) << warning;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brim::ctl
