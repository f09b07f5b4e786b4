// brimctl's pure parts: what it says for each reply and fault, and how it checks arguments,
// certificates and token claims.
#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/test_pki.h"
#include "tools/brimctl/args.h"
#include "tools/brimctl/credentials.h"
#include "tools/brimctl/errors.h"
#include "tools/brimctl/token.h"

namespace brim::ctl {
namespace {

// The rows with code 501 expect different hints, so the message text decides before the code does.
// The code alone serves as a fallback for texts that are not recognised. Where a gateway is given,
// the failed knock names it; without one the hint speaks of the configured address.
TEST(ReplyHintTest, EachKnownReplySaysWhatToDoNext) {
  struct Case {
    int code;
    const char* message;
    const char* gateway;
    const char* expected;  // a part of the hint
  } cases[] = {
      {200, "操作成功！", "", ""},
      {501, "管理通道连接未建立，无法设定用户凭证", "", "run `brimctl auth` first"},
      {501, "当前用户已经登录，不能重复操作", "", "run `brimctl logout` first"},
      {501, "服务器地址不能为空！请先设定服务器地址", "", "brimctl set-server-address"},
      {500, "安全认证失败！", "192.0.2.7:4433", "did not answer the knock at 192.0.2.7:4433"},
      {500, "安全认证失败！", "", "did not answer the knock at the configured address"},
      {500, "管理通道建立失败！", "192.0.2.7:4433", "management channel (TLS)"},
      {503, "基线检测未通过，无法建立隧道连接", "", "brimctl baseline check"},
      {501, "用户尚未登录，无法建立VPN连接", "", "not logged in"},
      // Unknown texts fall back to what the code means.
      {501, "新的文字", "", "refused in the service's current state"},
      {500, "别的", "", "the service log tells why"},
      {502, "", "", "an argument is missing"},
      {418, "", "", "answered code 418"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.message);
    const std::string hint = ReplyHint(c.code, c.message, c.gateway);
    // An empty expectation needs its own branch: find with an empty string succeeds at position 0
    // of any text, so the check below would pass for every hint.
    if (*c.expected == '\0') {
      EXPECT_EQ(hint, "");
    } else {
      EXPECT_NE(hint.find(c.expected), std::string::npos) << hint;
    }
  }
}

// Translations are tied to the exact text: the row with one trailing blank must come back empty.
// The resolved address row is different in that its tail varies, and the address has to be carried
// over into the English sentence.
TEST(EnglishTextTest, TheServicesTextsAndOnlyThose) {
  struct Case {
    const char* message;
    const char* english;
  } cases[] = {
      {"设置服务器地址成功", "the gateway's address is set"},
      {"操作成功！", "done"},
      {"解析网关IP地址成功，地址为：192.0.2.7", "the gateway's name resolved to 192.0.2.7"},
      {"无法解析网关地址对应的IP", "did not resolve"},
      {"检测网关能否正常连接", "three knocks"},
      {"没有找到此ID对应的基线规则", "no baseline rule has this id"},
      {"当前用户已经登录，不能重复操作", "already logged in"},
      {"安全认证失败！", "did not answer the knock at the configured address"},
      {"设置服务器地址成功 ", ""},  // not the service's text: nothing is guessed
      {"", ""},
      {"some other text", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string english = EnglishText(c.message);
    // As in the hint test, an empty expectation is compared exactly because a search for it would
    // match anything.
    if (*c.english == '\0') {
      EXPECT_EQ(english, "");
    } else {
      EXPECT_NE(english.find(c.english), std::string::npos) << english;
    }
  }
  const Credentials files{"ca.pem", "client.pem", "client.key"};
  // For a fault of no known kind the detail is passed on word for word, so this compares the whole
  // text.
  EXPECT_EQ(CallFaultAdvice(CallFault::kOther, "a:1", files, 7, "boom").text, "call failed: boom");
}

TEST(CallFaultTest, ClassifiedFromStatusAndProbe) {
  // These are gRPC's numeric status codes, written as plain integers because ClassifyCall takes
  // the code as a number.
  constexpr int kUnknown = 2;
  constexpr int kDeadline = 4;
  constexpr int kUnimplemented = 12;
  constexpr int kUnavailable = 14;
  // The first flag alone leaves the verdict to the status and message. The table shows the other
  // combinations: all false means no connection, the first two set mean a peer without TLS, and
  // all three mean the diagnostics port, the last two even with a message that says nothing.
  const Probe up{true, false, false};
  // Rows with equal messages differ in the probe. "Socket closed" behind "failed to connect" means
  // the client was refused, unless the probe saw kClosedAtOnce, which makes it a foreign peer.
  // Standing alone, the same words mean that an established connection was lost. A deadline
  // likewise turns into a refusal or a failed connection when the probe says so. Among these
  // faults, an untrusted server and a refused client are the two that end with kExitHandshake.
  struct Case {
    int code;
    const char* message;
    Probe probe;
    CallFault fault;
    int exit_code;
  } cases[] = {
      {kUnavailable,
       "failed to connect to all addresses",
       {false, false, false},
       CallFault::kCannotConnect,
       kExitCannotConnect},
      {kUnavailable, "Ssl handshake failed: SSL_ERROR_SSL: wrong version number", up,
       CallFault::kNotTls, kExitCannotConnect},
      {kUnavailable, "anything", {true, true, false}, CallFault::kNotTls, kExitCannotConnect},
      {kUnavailable,
       "anything",
       {true, true, true},
       CallFault::kDiagnosticsPort,
       kExitCannotConnect},
      {kUnavailable,
       "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Ssl handshake "
       "failed: SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed",
       up, CallFault::kServerNotTrusted, kExitHandshake},
      {kUnavailable,
       "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:1: Socket "
       "closed",
       up, CallFault::kClientRefused, kExitHandshake},
      {kUnavailable, "Socket closed", up, CallFault::kConnectionLost, kExitRpcError},
      // What brimctl's own TLS conversation found decides between refusal and a foreign peer.
      {kUnavailable,
       "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:1: Socket "
       "closed",
       {true, false, false, TlsPeer::kClosedAtOnce},
       CallFault::kNotControlApi,
       kExitCannotConnect},
      {kUnavailable,
       "failed to connect to all addresses",
       {true, false, false, TlsPeer::kNoHttp2},
       CallFault::kNotControlApi,
       kExitCannotConnect},
      {kUnavailable,
       "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: Cannot check "
       "peer: missing selected ALPN property.",
       up, CallFault::kNotControlApi, kExitCannotConnect},
      {kUnavailable,
       "failed to connect to all addresses",
       {true, false, false, TlsPeer::kRefusedUs},
       CallFault::kClientRefused,
       kExitHandshake},
      {kDeadline,
       "Deadline Exceeded",
       {true, false, false, TlsPeer::kRefusedUs},
       CallFault::kClientRefused,
       kExitHandshake},
      {kDeadline, "Deadline Exceeded", up, CallFault::kDeadline, kExitRpcError},
      {kDeadline,
       "Deadline Exceeded",
       {false, false, false},
       CallFault::kCannotConnect,
       kExitCannotConnect},
      {kUnimplemented, "", up, CallFault::kUnimplemented, kExitRpcError},
      {kUnknown, "boom", up, CallFault::kOther, kExitRpcError},
  };
  // The names are markers to look for in the advice, which has to mention ca.pem for an untrusted
  // server.
  const Credentials files{"ca.pem", "client.pem", "client.key"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const CallFault fault = ClassifyCall(c.code, c.message, c.probe);
    EXPECT_EQ(fault, c.fault);
    // Uses the computed fault, not the expected one, so the exit code is checked along the path
    // from classification to advice.
    const Advice advice = CallFaultAdvice(fault, "127.0.0.1:1", files, 7, "detail");
    EXPECT_EQ(advice.exit_code, c.exit_code) << advice.text;
    // A handshake is never blamed on the client's own files unless the server refused them.
    EXPECT_EQ(advice.text.find("client.key"), std::string::npos) << advice.text;
  }
  // The 7 passed in is the time limit in seconds and has to reappear in the text.
  EXPECT_NE(CallFaultAdvice(CallFault::kDeadline, "a:1", files, 7, "").text.find("within 7 s"),
            std::string::npos);
  EXPECT_NE(CallFaultAdvice(CallFault::kServerNotTrusted, "a:1", files, 7, "").text.find("ca.pem"),
            std::string::npos);
  EXPECT_NE(CallFaultAdvice(CallFault::kDiagnosticsPort, "a:1", files, 7, "").text.find("--diag"),
            std::string::npos);
}

// Provides one matching set of CA, certificate and key, plus the key of a second certificate from
// the same CA. As both certificates share an issuer and the same usage flags, swapping the key in
// produces a mismatch and no other fault. The PKI is made anew for each test.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = testsupport::MakeCa("ca");
    // The last two values turn server usage off and client usage on.
    auto client = testsupport::IssueCert(ca, {"brimctl", {}, {}, false, true});
    auto other = testsupport::IssueCert(ca, {"other", {}, {}, false, true});
    good_ = {ca.cert, client.cert, client.key};
    other_key_ = other.key;
  }
  CredentialTexts good_;
  std::string other_key_;
};

TEST_F(CredentialsTest, EachFaultOfTheFilesIsNamed) {
  const std::time_t now = std::time(nullptr);
  constexpr std::time_t kDay = std::time_t{24} * 3600;
  // Applies one change to a copy of the good set, so each row has a single fault and good_ stays
  // intact for the rows after it.
  auto with = [this](auto change) {
    CredentialTexts texts = good_;
    change(texts);
    return texts;
  };
  // The time is passed in, so expiry needs no waiting and no special certificates. IssueCert makes
  // them valid from an hour ago until a day ahead: three days later lies past the end, and one day
  // earlier lies before the start.
  struct Case {
    const char* name;
    CredentialTexts texts;
    std::time_t at;
    std::optional<LocalFault> fault;
  } cases[] = {
      {"good", good_, now, std::nullopt},
      {"ca not pem", with([](auto& t) { t.ca = "not a certificate"; }), now, LocalFault::kCaNotPem},
      {"cert is a key", with([](auto& t) { t.cert = t.key; }), now, LocalFault::kCertNotPem},
      {"key cut short", with([](auto& t) { t.key.resize(t.key.size() / 2); }), now,
       LocalFault::kKeyNotPem},
      {"key empty", with([](auto& t) { t.key.clear(); }), now, LocalFault::kKeyNotPem},
      {"key of another certificate", with([this](auto& t) { t.key = other_key_; }), now,
       LocalFault::kKeyMismatch},
      {"expired", good_, now + 3 * kDay, LocalFault::kCertExpired},
      {"not yet valid", good_, now - kDay, LocalFault::kCertNotYetValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The good row expects an empty optional, so the same comparison also proves that a sound set
    // raises no fault.
    EXPECT_EQ(CheckCredentialTexts(c.texts, c.at), c.fault);
  }
}

TEST_F(CredentialsTest, UnreadableFilesAreNamedWithTheirOption) {
  CredentialTexts texts;
  const Credentials missing{"/nonexistent/ca.pem", "/nonexistent/c.pem", "/nonexistent/c.key"};
  // None of the three files exists, yet the CA is reported: the first unreadable file in that
  // order decides the fault. ASSERT stops here because the advice below is about that very fault.
  ASSERT_EQ(LoadCredentials(missing, texts), LocalFault::kCaUnreadable);
  const Advice advice = LocalFaultAdvice(LocalFault::kCaUnreadable, missing);
  EXPECT_EQ(advice.exit_code, kExitUsage);
  // The text has to give the path, the option and the environment variable, so a user can tell
  // which setting to correct.
  EXPECT_NE(advice.text.find("/nonexistent/ca.pem (--ca, BRIMCTL_CA)"), std::string::npos);
  // The advice is asked for directly with another fault, so its wording is checked without
  // preparing mismatched files.
  EXPECT_NE(LocalFaultAdvice(LocalFault::kKeyMismatch, missing).text.find("does not belong"),
            std::string::npos);
}

// Covers both spellings, two words or one word with a colon. Brackets are removed from an IPv6
// host, so [::1]:8443 gives ::1, while a bare ::1 must be refused and not read as a host with port
// 1. The bounds are tested on both sides: 65535 is accepted, 0 and 65536 are not. Text after the
// digits, as in 80x, also fails, and an empty port is quoted as an empty string.
TEST(ArgsTest, PortsAndServers) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    const char* host;
    int port;
    const char* error;  // a part of the message
  } cases[] = {
      {{"gw.example.test", "8443"}, true, "gw.example.test", 8443, ""},
      {{"gw.example.test:8443"}, true, "gw.example.test", 8443, ""},
      {{"[::1]:8443"}, true, "::1", 8443, ""},
      {{"127.0.0.1", "65535"}, true, "127.0.0.1", 65535, ""},
      {{"", "8443"}, true, "", 8443, ""},  // the service answers for an empty address
      {{"gw", "0"}, false, "", 0, "PORT must be a number from 1 to 65535, not \"0\""},
      {{"gw", "65536"}, false, "", 0, "not \"65536\""},
      {{"gw", "-1"}, false, "", 0, "not \"-1\""},
      {{"gw", "80x"}, false, "", 0, "not \"80x\""},
      {{"gw", ""}, false, "", 0, "not \"\""},
      {{"gw"}, false, "", 0, "\"gw\" has no port"},
      {{"::1"}, false, "", 0, "has no port"},
      {{"gw:"}, false, "", 0, "not \"\""},
      {{"a", "1", "2"}, false, "", 0, "give SERVER PORT or SERVER:PORT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
    HostPort out;
    std::string error;
    EXPECT_EQ(ParseServer(c.words, out, error), c.ok) << error;
    // The outputs are compared only after success; a refused input is judged by its message, and
    // the host and port columns of those rows are fillers.
    if (c.ok) {
      EXPECT_EQ(out.host, c.host);
      EXPECT_EQ(out.port, c.port);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// Covers swapped letters (statsu), a missing letter (tunel) and an unfinished name: set-server
// lacks the 8 characters of -address, so a small limit on edits alone would not find it. For logni
// the nearer login must win over logout: 2 edits against 3.
TEST(ArgsTest, SuggestsOnlyCloseCommands) {
  const std::vector<std::string> names = {"status", "set-server-address", "get-server-address",
                                          "tunnel", "baseline",           "logout",
                                          "login"};
  EXPECT_EQ(Suggest("statsu", names), "status");
  EXPECT_EQ(Suggest("tunel", names), "tunnel");
  EXPECT_EQ(Suggest("set-server", names), "set-server-address");
  EXPECT_EQ(Suggest("logni", names), "login");
  EXPECT_EQ(Suggest("xyz", names), "");
  // An empty word is a prefix of every name, so prefix matching must not be allowed to pick one
  // here.
  EXPECT_EQ(Suggest("", names), "");
}

TEST(TokenTest, ClaimsAndDurations) {
  // {"user_name":"demo","exp":4102444800} as an unsigned JWT.
  const std::string token =
      "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX25hbWUiOiJkZW1vIiwiZXhwIjo0MTAyNDQ0ODAwfQ.c2ln";
  // The claims sit in the middle of the three parts separated by dots; the signature part here is
  // a mere filler, so reading must not depend on verifying it.
  auto claims = ReadClaims(token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->user, "demo");
  // The value exceeds 2147483647, the largest signed 32-bit number, so this also catches a
  // narrowing of the expiry time.
  EXPECT_EQ(claims->expires, 4102444800);
  EXPECT_FALSE(ReadClaims("not-a-token").has_value());
  // The exclamation mark is not in the base64url alphabet, so decoding has to fail instead of
  // skipping it.
  EXPECT_FALSE(ReadClaims("a.b!c.d").has_value());
  EXPECT_FALSE(ReadClaims("a.WzFd.c").has_value());  // payload [1]: not an object
  auto bare = ReadClaims("a.e30.c");                 // {}
  // An empty object is still a valid set of claims: reading succeeds and the missing expiry is an
  // empty optional, not zero.
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->expires.has_value());

  EXPECT_EQ(Duration(0), "0s");
  // A time already past is shown as zero, without a minus sign.
  EXPECT_EQ(Duration(-5), "0s");
  EXPECT_EQ(Duration(42), "42s");
  // Longer spans use the two largest units: 250 seconds are 4 minutes and 10 seconds, 7500 are 2
  // hours and 5 minutes, and 273600 are 3 days and 4 hours.
  EXPECT_EQ(Duration(4 * 60 + 10), "4m 10s");
  EXPECT_EQ(Duration(2 * 3600 + 5 * 60), "2h 5m");
  EXPECT_EQ(Duration(3 * 86400 + 4 * 3600), "3d 4h");
}

}  // namespace
}  // namespace brim::ctl
