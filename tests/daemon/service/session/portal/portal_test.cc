/*
 * Tests the portal calls that refresh the user token, log out and probe a site, mostly against a
 * simulated HTTPS portal on the loopback address. Those calls take their inputs from process-wide
 * state (login state, user token, refresh token, portal address), which the fixture sets before
 * and clears after each test. A PortalCall carries the HTTP library, the deadlines and the stop
 * token. Time is passed in as a fixed value, so expiry does not depend on the real clock. Failures
 * are told apart by their exact message, and a failed refresh must leave the stored token as it
 * was.
 */
#include "daemon/service/session/portal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "daemon/service/state/state.h"
#include "tests/daemon/service/session/portal/jwt_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/test_pki.h"
#include "tools/gatewaysim/portal_sim.h"

namespace brim::session {
namespace {

using constant::UserLoginState;
using gatewaysim::PortalReply;
using gatewaysim::PortalSim;
using testing::MakeJwt;

// A fixed present in Unix seconds; token expiries in the tests are written as offsets from it.
constexpr int64_t kNow = 1'800'000'000;

// The user name makes two tokens with the same expiry differ, so a test can tell a new token from
// the old one.
std::string TokenExpiringAt(int64_t exp, std::string_view name = "u1") {
  return MakeJwt(R"({"exp":)" + std::to_string(exp) + R"(,"user_name":")" + std::string(name) +
                 R"("})");
}

TEST(PortalBaseUrl, DropsOneTrailingLogin) {
  struct Case {
    std::string address;
    std::string want;
  };
  // The suffix is matched once, at the very end and with its slash: "/login/login" loses one part,
  // while "/login/" and "/relogin" stay untouched.
  const Case cases[] = {
      {"https://portal.example.com/login", "https://portal.example.com"},
      {"https://portal.example.com/login/", "https://portal.example.com/login/"},
      {"https://portal.example.com/", "https://portal.example.com/"},
      {"https://portal.example.com", "https://portal.example.com"},
      {"https://portal.example.com/login/login", "https://portal.example.com/login"},
      {"https://portal.example.com/relogin", "https://portal.example.com/relogin"},
      {"/login", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(PortalBaseUrl(c.address), c.want);
  }
}

TEST(RefreshTokenUrl, EscapesTheTokenAsAQueryValue) {
  struct Case {
    std::string token;
    std::string query;
  };
  // Letters, digits and . - _ ~ pass through; other bytes become percent codes. A blank is %20 and
  // not a plus sign, and é becomes two codes because its UTF-8 form has two bytes, C3 and A9.
  const Case cases[] = {
      {"eyJhbGc.eyJzdWIi.Sflk-w_Q~", "eyJhbGc.eyJzdWIi.Sflk-w_Q~"},  // unchanged
      {"a&b=c", "a%26b%3Dc"},
      {"x#y%z", "x%23y%25z"},
      {"sp ace+plus/", "sp%20ace%2Bplus%2F"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(RefreshTokenUrl("https://p.example/login", c.token),
              "https://p.example/brim-api/oauth/token/refresh?refresh_token=" + c.query);
  }
  EXPECT_EQ(LogoutUrl("https://p.example/login"), "https://p.example/brim-api/auth/logout");
}

TEST(DecodeRefreshTokenResp, Lenient) {
  // Keys match whatever their case and unknown keys are ignored. A known key with a value of the
  // wrong type keeps its default instead of failing the whole reply.
  auto resp = DecodeRefreshTokenResp(
      R"({"CODE":200,"Msg":"ok","extra":[1,2],"DATA":{"Token":"t1","mfa_blocked":true,)"
      R"("OTP_BIND_BLOCKED":"yes","first_login":true}})");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->Code, 200);
  EXPECT_EQ(resp->Msg, "ok");
  EXPECT_EQ(resp->Data.Token, "t1");
  EXPECT_TRUE(resp->Data.MFABlocked);
  EXPECT_FALSE(resp->Data.OtpBindBlocked);  // wrong type: skipped
  EXPECT_TRUE(resp->Data.FirstLogin);

  struct Case {
    std::string body;
    bool ok;
    int64_t code;
    std::string token;
  };
  // The outcome depends on the outermost value: an object or null decodes, while an array, plain
  // text or an empty body fails. Inside an object, a code that is a string or a fraction reads as
  // 0.
  const Case cases[] = {
      {"{}", true, 0, ""},
      {"null", true, 0, ""},
      {R"({"code":"200","data":{"token":"t"}})", true, 0, "t"},
      {R"({"code":200,"data":"t"})", true, 200, ""},
      {R"({"code":200.5})", true, 0, ""},
      {"[1]", false, 0, ""},
      {"<html>", false, 0, ""},
      {R"({"code":200,"msg":1e999})", false, 0, ""},  // out of range: refused, not thrown
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = DecodeRefreshTokenResp(c.body);
    ASSERT_EQ(decoded.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(decoded->Code, c.code);
    EXPECT_EQ(decoded->Data.Token, c.token);
  }
  // The base form reads just the code and the message, with the same case-blind keys.
  auto base = DecodeBaseHttpResp(R"({"Code":401,"MSG":"expired","data":{}})");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->Code, 401);
  EXPECT_EQ(base->Msg, "expired");
}

// Keys of no field are dropped as they are read: a cap-sized reply of a hundred thousand of
// them decodes as fast as it is read, and the case-blind last-wins rule still holds.
TEST(DecodeRefreshTokenResp, ForeignKeysCostOnlyTheirReading) {
  // Starts with "Code":201 so that the later "code":200 must replace it, which shows that the last
  // spelling wins.
  std::string body = R"({"Code":201,"data":{)";
  // Each filler holds a token key one level too deep. Picking those up as the real token would
  // break the final check.
  for (int i = 0; i < 10'000; ++i) body += "\"d" + std::to_string(i) + "\":{\"token\":1},";
  body += R"("TOKEN":"t"},)";
  // The 40 spare bytes leave room for the last filler and the tail. A filler added at cap - 41
  // with a six-digit number takes 14 bytes and the tail 22, which ends at cap - 5.
  for (int i = 0; body.size() < kPortalBodyCap - 40; ++i) {
    body += "\"k" + std::to_string(i) + "\":[0],";
  }
  body += R"("code":200,"msg":"ok"})";
  ASSERT_LE(body.size(), kPortalBodyCap);
  auto resp = DecodeRefreshTokenResp(body);
  ASSERT_TRUE(resp.ok()) << resp.message();
  EXPECT_EQ(resp->Code, 200);
  EXPECT_EQ(resp->Msg, "ok");
  EXPECT_EQ(resp->Data.Token, "t");
}

TEST(TokenNeedsRefresh, ThreeHundredSecondRule) {
  // More than 300 seconds left means no refresh: 301 is still fresh, exactly 300 is due.
  EXPECT_FALSE(TokenNeedsRefresh(kNow + 301, kNow));
  EXPECT_TRUE(TokenNeedsRefresh(kNow + 300, kNow));
  EXPECT_TRUE(TokenNeedsRefresh(kNow - 86400, kNow));
  // The expiry is unsigned. Read as a signed number this value would be -1 and seem long expired,
  // so the comparison must not convert it that way.
  EXPECT_FALSE(TokenNeedsRefresh(UINT64_MAX, kNow));
}

// A real HTTPS portal on 127.0.0.1 whose certificate chains to a test CA that libcurl is
// pointed at through the environment, as a deployment's trust store would be.
// A bare TCP listener on 127.0.0.1 that tells whether anybody connected to it.
class ConnectionWitness {
 public:
  ConnectionWitness() {
    // Non-blocking, so that Accepted can empty the queue and return at once when nobody is
    // waiting.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Binding to port 0 lets the kernel pick a free one, and getsockname reads it back. If a step
    // fails, port_ stays 0, which the tests check for before using the address.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~ConnectionWitness() { ::close(fd_); }
  int Port() const { return port_; }
  // Connections completed so far (the kernel queues them even when the peer gave up).
  int Accepted() {
    int count = 0;
    // Taking a connection removes it from the queue, so a second call counts only what has arrived
    // since. The loop ends when accept returns -1.
    for (int fd; (fd = ::accept(fd_, nullptr, nullptr)) >= 0; ++count) ::close(fd);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Gives each test a fresh portal and a logged-in state whose token is due for refresh. The
// certificates, their directory and the HTTP library are static because they are made once and
// shared by the suite.
class PortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::MakeTempDir("portal_test"));
    auto ca = testsupport::MakeCa("Portal Test CA");
    testsupport::WriteText(*dir_ + "/ca.pem", ca.cert);
    // Set for the whole suite before a test sends anything. Both certificates below come from this
    // CA, so the second one is refused for its name and not for its issuer.
    setenv("CURL_CA_BUNDLE", (*dir_ + "/ca.pem").c_str(), 1);
    good_ = new testsupport::Pem(
        testsupport::IssueCert(ca, {.common_name = "portal", .ip_addresses = {"127.0.0.1"}}));
    wrong_name_ = new testsupport::Pem(
        testsupport::IssueCert(ca, {.common_name = "other", .dns_names = {"other.test"}}));
  }

  void SetUp() override {
    // A new portal per test means that recorded requests and prepared replies do not carry over.
    sim_ = std::make_unique<PortalSim>(good_->cert, good_->key);
    ASSERT_GT(sim_->Start(), 0);
    state::LoginState.Update(UserLoginState::Login);
    state::RefreshToken.Update("refresh-1");
    // With 100 seconds left the token is inside the 300-second window, so a refresh goes out
    // unless a test changes something.
    state::UserToken.Update(TokenExpiringAt(kNow + 100));
    state::PortalAddress.Set(Portal());
  }

  void TearDown() override {
    sim_->Stop();
    // The state outlives the fixture, so it is cleared here to keep later tests in the same
    // process from seeing a login.
    state::LoginState.Update(UserLoginState::Logout);
    state::UserToken.Update("");
    state::RefreshToken.Update("");
    state::PortalAddress.Set("");
  }

  std::string Portal() const {
    // Ends in /login so that the ordinary tests also pass through the step that strips it.
    return "https://127.0.0.1:" + std::to_string(sim_->Port()) + "/login";
  }

  static void Reply(PortalSim& sim, int status, std::string body) {
    PortalReply reply;
    reply.status = status;
    reply.body = std::move(body);
    sim.SetRefreshReply(reply);
  }

  // A call through the suite's HTTP library.
  static PortalCall Call(PortalCall call = {}) {
    // Replaces the library alone; deadlines and the stop token stay as the caller set them.
    call.curl = curl_;
    return call;
  }

  static inline platform::CurlLibrary* curl_ = new platform::CurlLibrary();
  static inline std::string* dir_ = nullptr;
  static inline testsupport::Pem* good_ = nullptr;
  static inline testsupport::Pem* wrong_name_ = nullptr;
  std::unique_ptr<PortalSim> sim_;
};

TEST_F(PortalTest, RefreshesAtThreeHundredSecondsNotAtThreeHundredAndOne) {
  const std::string fresh = TokenExpiringAt(kNow + 3600, "u2");
  // The new token names another user, so finding it in the state proves that it came from the
  // reply.
  Reply(*sim_, 200, R"({"code":200,"msg":"ok","data":{"token":")" + fresh + R"("}})");

  state::UserToken.Update(TokenExpiringAt(kNow + 301));
  EXPECT_TRUE(RefreshUserTokenAt(kNow, Call()).ok());
  // The call succeeds without contacting the portal, because having nothing to refresh is not an
  // error.
  EXPECT_TRUE(sim_->Requests().empty());

  for (int64_t exp : {kNow + 300, kNow - 86400}) {
    SCOPED_TRACE(exp);
    // Requests are recorded across calls, so the list is emptied to count one per pass.
    sim_->ClearRequests();
    state::UserToken.Update(TokenExpiringAt(exp));
    ASSERT_TRUE(RefreshUserTokenAt(kNow, Call()).ok());
    EXPECT_EQ(state::UserToken.Value(), fresh);
    EXPECT_EQ(state::RefreshToken.Value(), "refresh-1");  // kept
    auto requests = sim_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/brim-api/oauth/token/refresh");
    EXPECT_EQ(requests[0].refresh_token, "refresh-1");
    EXPECT_EQ(requests[0].content_type, "application/json");
    // The refresh token travels in the query alone. The body is empty even though the content type
    // says JSON.
    EXPECT_EQ(requests[0].body, "");
  }
}

TEST_F(PortalTest, HttpStatusIsIgnoredOnlyTheJsonCodeCounts) {
  // HTTP status 500 with a JSON code of 200 counts as success; the status line plays no part in
  // the decision.
  Reply(*sim_, 500, R"({"code":200,"data":{"token":"new-token"}})");
  ASSERT_TRUE(RefreshUserTokenAt(kNow, Call()).ok());
  EXPECT_EQ(state::UserToken.Value(), "new-token");
}

TEST_F(PortalTest, FailedRefreshesKeepTheToken) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  const std::string prefix = "[scheduler]: Refresh user token error! ";
  // A refusal, a missing token and an unreadable body each have their own message. A code of 200
  // is not enough: without a token the refresh has failed.
  const Case cases[] = {
      {200, R"({"code":401,"msg":"refresh token expired"})",
       prefix + "Http resp code invalid code -> 401 msg -> refresh token expired"},
      {200, R"({"code":200,"msg":"ok","data":{}})", prefix + "Http resp has no token!"},
      {200, R"({"code":200,"msg":"ok"})", prefix + "Http resp has no token!"},
      {200, "<html>bad gateway</html>", prefix + "Http resp json unmarshal error -> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string before = state::UserToken.Value();
    Reply(*sim_, c.status, c.body);
    auto result = RefreshUserTokenAt(kNow, Call());
    ASSERT_FALSE(result.ok());
    // Compared as a prefix because the JSON error may be followed by details from the parser,
    // which the test does not pin.
    EXPECT_EQ(result.message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(state::UserToken.Value(), before);
  }
}

TEST_F(PortalTest, RefreshTokenTravelsEscaped) {
  // Contains characters that would otherwise end the value or start another one, and a ready-made
  // percent code.
  state::RefreshToken.Update("r&admin=1#frag%41");
  Reply(*sim_, 200, R"({"code":200,"data":{"token":"t"}})");
  ASSERT_TRUE(RefreshUserTokenAt(kNow, Call()).ok());
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].refresh_token, "r&admin=1#frag%41");
  // The existing percent sign is escaped too, so %41 travels as %2541. The portal decodes it back
  // to %41 and not to the letter A.
  EXPECT_EQ(requests[0].target,
            "/brim-api/oauth/token/refresh?refresh_token=r%26admin%3D1%23frag%2541");
}

TEST_F(PortalTest, PreconditionsFailBeforeAnyRequest) {
  const std::string prefix = "[scheduler]: Refresh user token error! ";
  struct Case {
    std::string name;
    std::string user_token;
    std::string refresh_token;
    std::string portal;
    std::string message;
  };
  const std::string valid = TokenExpiringAt(kNow);
  // Each row lacks one thing. Had a request been tried, the message would be the one for request
  // errors, so the texts also show that the call gave up earlier.
  const Case cases[] = {
      {"no user token", "", "r", "https://127.0.0.1:1",
       prefix + "refresh token or user token is null"},
      {"no refresh token", valid, "", "https://127.0.0.1:1",
       prefix + "refresh token or user token is null"},
      {"no portal", valid, "r", "", prefix + "portal is null"},
      {"no exp", MakeJwt(R"({"user_name":"a"})"), "r", "https://127.0.0.1:1",
       prefix + "invalid token -> "},
      {"not a jwt", "opaque", "r", "https://127.0.0.1:1", prefix + "invalid token -> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::UserToken.Update(c.user_token);
    state::RefreshToken.Update(c.refresh_token);
    state::PortalAddress.Set(c.portal);
    auto result = RefreshUserTokenAt(kNow, Call());
    ASSERT_FALSE(result.ok());
    // Compared in full: nothing may follow the arrow in the invalid token messages, so the token
    // itself is not written out.
    EXPECT_EQ(result.message(), c.message);
  }
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(PortalTest, NothingToDoWhileNotLoggedIn) {
  // Covers the states other than a completed login. They succeed without doing anything, as there
  // is no session to keep alive.
  for (auto login : {UserLoginState::Logout, UserLoginState::LogingIn, UserLoginState::LogFailed}) {
    state::LoginState.Update(login);
    state::UserToken.Update("");  // would fail if looked at
    EXPECT_TRUE(RefreshUserTokenAt(kNow, Call()).ok());
  }
  EXPECT_TRUE(sim_->Requests().empty());
}

// Without an HTTP library that loads, both calls fail as requests never made: nothing is sent,
// nothing crashes, and the token is kept.
TEST_F(PortalTest, NoHttpLibraryIsARequestNotMade) {
  platform::CurlLibrary missing("libbrim-no-such-curl.so.4");
  const std::string before = state::UserToken.Value();
  // Two ways to lack a library, no pointer at all and one that cannot be loaded. Both must end in
  // the same message.
  for (platform::CurlLibrary* library : {static_cast<platform::CurlLibrary*>(nullptr), &missing}) {
    SCOPED_TRACE(library == nullptr ? "none given" : "cannot be loaded");
    const PortalCall call{.curl = library};
    EXPECT_EQ(RefreshUserTokenAt(kNow, call).message(),
              "[scheduler]: Refresh user token error! refresh token api request error!");
    EXPECT_EQ(RequestLogoutApi(call).message(), "[Log out user]: logout api request failed");
    EXPECT_FALSE(WebIsReachable(missing, "https://127.0.0.1:" + std::to_string(sim_->Port())));
  }
  EXPECT_TRUE(sim_->Requests().empty());
  EXPECT_EQ(state::UserToken.Value(), before);
}

// A site that takes the connection and never answers holds the probe until its caller stops it.
TEST_F(PortalTest, WebProbeEndsAtItsStop) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Once the socket listens, the kernel completes the TCP connection by itself, so the probe gets
  // as far as waiting for an answer.
  ASSERT_EQ(::listen(silent, 1), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  platform::CurlLibrary curl;
  std::stop_source stop;
  auto probe =
      std::async(std::launch::async, [&] { return WebIsReachable(curl, url, stop.get_token()); });
  // Blocks until the probe has connected, which makes sure the stop below meets a probe in
  // progress and not one that has yet to start.
  const int taken = ::accept(silent, nullptr, nullptr);  // connected; it waits for the handshake
  EXPECT_GE(taken, 0);
  stop.request_stop();
  // Bounded far below the probe's own 30 s: only the stop ends it this soon.
  const bool ended = probe.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  // Closing both sockets comes before the assertion on purpose. If the stop had no effect, this
  // cuts the connection, because the future from std::async waits in its destructor for the task
  // to end.
  if (taken >= 0) ::close(taken);
  ::close(silent);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(probe.get());
}

TEST_F(PortalTest, TransportFailures) {
  const std::string prefix = "[scheduler]: Refresh user token error! ";
  // A body cut short after the status line.
  PortalReply truncated;
  // The body would be a valid success if it arrived whole, so the failure can come only from the
  // cut.
  truncated.body = R"({"code":200,"data":{"token":"never-seen"}})";
  truncated.truncate_body = true;
  sim_->SetRefreshReply(truncated);
  auto result = RefreshUserTokenAt(kNow, Call());
  ASSERT_FALSE(result.ok());
  // A break after the status line has its own message, different from a request that got no
  // answer.
  EXPECT_EQ(result.message(), prefix + "refresh token api read response error!");

  // A certificate for another name is refused before anything is sent.
  PortalSim impostor(wrong_name_->cert, wrong_name_->key);
  ASSERT_GT(impostor.Start(), 0);
  state::PortalAddress.Set("https://127.0.0.1:" + std::to_string(impostor.Port()));
  result = RefreshUserTokenAt(kNow, Call());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), prefix + "refresh token api request error!");
  // An empty list shows that the name check happens during the handshake, before the refresh token
  // in the URL is sent.
  EXPECT_TRUE(impostor.Requests().empty());

  // Nobody listening.
  impostor.Stop();
  // The address still names the stopped portal's port, so this connection is refused, and the
  // message is the same as for the bad certificate.
  result = RefreshUserTokenAt(kNow, Call());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), prefix + "refresh token api request error!");
}

TEST_F(PortalTest, LogoutCallCarriesTheBearerToken) {
  state::UserToken.Update("access-1");
  PortalReply reply;
  // The HTTP part succeeds, and the code inside the JSON is what makes the logout fail, as with a
  // refresh.
  reply.body = R"({"code":500,"msg":"no session"})";
  sim_->SetLogoutReply(reply);
  EXPECT_EQ(RequestLogoutApi(Call()).message(),
            "[scheduler]: logout request error! Http resp code invalid code -> 500 msg -> no "
            "session");
  auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/brim-api/auth/logout");
  EXPECT_EQ(requests[0].authorization, "Bearer access-1");
  EXPECT_EQ(requests[0].body, "");

  sim_->ClearRequests();
  state::PortalAddress.Set("");
  // Without a portal address there is nobody to tell, so logout succeeds. A refresh in the same
  // position reports an error.
  EXPECT_TRUE(RequestLogoutApi(Call()).ok());
  EXPECT_TRUE(sim_->Requests().empty());
}

// The portal address comes from the gateway: only HTTPS is ever spoken, whatever scheme it
// names, and redirects to another scheme are not followed. The refresh token never leaves.
TEST_F(PortalTest, OnlyHttpsIsSpokenToThePortal) {
  const std::string prefix = "[scheduler]: Refresh user token error! ";
  // A plain TCP listener notices a connection attempt whatever protocol the client would speak
  // next, so one witness serves for the whole list of schemes.
  ConnectionWitness witness;
  ASSERT_GT(witness.Port(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(witness.Port());
  for (const std::string scheme :
       {"http", "ftp", "dict", "gopher", "telnet", "smb", "ldap", "imap", "HTTP", "file"}) {
    SCOPED_TRACE(scheme);
    // A file address has no host or port, so it cannot point at the witness; for that scheme the
    // error message is the check that counts.
    state::PortalAddress.Set(scheme == "file" ? "file:///etc" : scheme + "://" + target);
    auto result = RefreshUserTokenAt(kNow, Call());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), prefix + "refresh token api request error!");
    EXPECT_EQ(witness.Accepted(), 0);
  }

  // The second half starts from a proper HTTPS portal that answers with a redirect to something
  // else.
  state::PortalAddress.Set(Portal());
  for (const std::string& location : {"http://" + target + "/steal", "ftp://" + target + "/steal",
                                      std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(location);
    PortalReply redirect;
    // 307 asks the client to repeat the same method at the new place, so following it would send
    // the POST on to the witness.
    redirect.status = 307;
    redirect.body = "";
    redirect.location = location;
    sim_->SetRefreshReply(redirect);
    auto result = RefreshUserTokenAt(kNow, Call());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), prefix + "refresh token api request error!");
    EXPECT_EQ(witness.Accepted(), 0);
  }

  // The logout call gets the same check. Its result is ignored because only the absence of a
  // connection matters here.
  sim_->SetLogoutReply({});
  state::PortalAddress.Set("http://" + target + "/login");
  (void)RequestLogoutApi(Call());
  EXPECT_EQ(witness.Accepted(), 0);
}

// A token with a line break is never put into a header: the call fails before any request.
TEST_F(PortalTest, LogoutRefusesATokenThatWouldSplitTheHeader) {
  // CR LF, a lone LF and a lone CR are tried separately, since each may be taken for the end of a
  // header line.
  for (const std::string token : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
    SCOPED_TRACE(token);
    state::UserToken.Update(token);
    EXPECT_EQ(RequestLogoutApi(Call()).message(), "[Log out user]: logout api request failed");
    EXPECT_TRUE(sim_->Requests().empty());
  }
}

// The portal's text is written with CR and LF escaped, so it cannot forge a log entry.
TEST_F(PortalTest, PortalTextCannotStartALogEntry) {
  // The two raw strings have the same characters but different roles. In the JSON body \r\n is an
  // escape that decodes to a real line break; in the expected message it is the visible text
  // written in place of that break.
  const std::string msg = R"(denied\r\n2026-01-01 [ERROR] forged)";
  const std::string escaped = R"(denied\r\n2026-01-01 [ERROR] forged)";
  PortalReply reply;
  reply.body = R"({"code":401,"msg":")" + msg + R"("})";
  sim_->SetRefreshReply(reply);
  sim_->SetLogoutReply(reply);
  EXPECT_EQ(RefreshUserTokenAt(kNow, Call()).message(),
            "[scheduler]: Refresh user token error! Http resp code invalid code -> 401 msg -> " +
                escaped);
  EXPECT_EQ(
      RequestLogoutApi(Call()).message(),
      "[scheduler]: logout request error! Http resp code invalid code -> 401 msg -> " + escaped);
}

// How a call ends: success, a failure while the reply was being read, or a failure before a usable
// reply began.
enum class Ending { kOk, kRead, kRequest };

// Gives the whole message expected from a refresh for an ending. Success is an empty message.
std::string RefreshLine(Ending ending) {
  const std::string prefix = "[scheduler]: Refresh user token error! ";
  if (ending == Ending::kRead) return prefix + "refresh token api read response error!";
  if (ending == Ending::kRequest) return prefix + "refresh token api request error!";
  return "";
}

// The logout messages differ from the refresh ones in prefix and wording, and they are compared
// exactly, including the double blank.
std::string LogoutLine(Ending ending) {
  if (ending == Ending::kRead) {
    return "[scheduler]: logout request user error!  refresh token api read response error!";
  }
  if (ending == Ending::kRequest) return "[Log out user]: logout api request failed";
  return "";
}

// Runs `call` with a stop of its own on a task of its own and waits a bounded time for it. If it
// has not ended then, the stop is requested and `release` ends what the portal holds.
template <typename Call, typename Release>
std::optional<Status> EndsWithin(std::chrono::milliseconds limit, Call call, Release release) {
  std::stop_source stop;
  std::atomic<bool> done{false};
  // A plain variable is enough: the task writes it before ending, and it is read only after the
  // join.
  Status status = Ok();
  std::thread task([&] {
    status = call(stop.get_token());
    done = true;
  });
  const bool in_time = testsupport::Eventually([&] { return done.load(); }, limit);
  if (!in_time) {
    stop.request_stop();
    // If the stop does not end the call, shutting down the portal does. Without this the join
    // below could hang the whole test run.
    release();
  }
  task.join();
  // Missing the limit counts as a failure even when the call did finish after the release, so its
  // late status is dropped.
  if (!in_time) return std::nullopt;
  return status;
}

// A reply long enough to be `size` bytes: the JSON padded with blanks.
std::string PaddedTo(std::string json, size_t size) {
  // Blanks after a JSON value are legal, so the content stays valid and the size alone decides the
  // outcome. The text must be no longer than the size, or resize would cut it.
  json.resize(size, ' ');
  return json;
}

// Hostile portals end both calls on their usual failure path, within the deadlines the call was
// given; a reply at the cap still counts.
TEST_F(PortalTest, HostilePortalsAreBoundedInSizeAndTime) {
  using namespace std::chrono_literals;
  const std::string good = R"({"code":200,"msg":"ok","data":{"token":"from-a-big-reply"}})";
  PortalReply endless;
  endless.body = std::string(4096, ' ');
  endless.endless = true;
  PortalReply over;
  // One byte more than at_cap below with otherwise equal content, which pins the limit from both
  // sides.
  over.body = PaddedTo(good, kPortalBodyCap + 1);
  PortalReply at_cap;
  at_cap.body = PaddedTo(good, kPortalBodyCap);
  PortalReply late;  // answers well, but only after a minute
  late.body = good;
  late.delay = 60s;
  // Much shorter than the 60-second delay of the late reply, so the request deadline is what ends
  // that call.
  const PortalCall short_request{.request_deadline = 300ms};
  // The request deadline lies far beyond the 20-second bound of the test, so finishing in time
  // proves that the connect deadline covers the TLS handshake.
  const PortalCall short_connect{.connect_deadline = 300ms, .request_deadline = 120s};
  struct Case {
    std::string name;
    PortalReply reply;
    bool silent_tls;  // a listener that takes the connection and never speaks TLS
    PortalCall call;
    Ending ending;
  };
  const Case cases[] = {
      {"endless body", endless, false, {}, Ending::kRead},
      {"one byte over the cap", over, false, {}, Ending::kRead},
      {"at the cap", at_cap, false, {}, Ending::kOk},
      {"accepts and never answers in time", late, false, short_request, Ending::kRequest},
      {"never speaks TLS", {}, true, short_connect, Ending::kRequest},
  };
  // Its queue is not read in this test. The kernel still completes the TCP connection, and the
  // client then waits for a handshake that does not come.
  ConnectionWitness silent;
  ASSERT_GT(silent.Port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new portal per case, because the release step may have stopped it.
    PortalSim portal(good_->cert, good_->key);
    ASSERT_GT(portal.Start(), 0);
    portal.SetRefreshReply(c.reply);
    portal.SetLogoutReply(c.reply);
    const int port = c.silent_tls ? silent.Port() : portal.Port();
    state::PortalAddress.Set("https://127.0.0.1:" + std::to_string(port) + "/login");
    // The case at the cap replaces the stored token, so each case starts again from one that is
    // due for refresh.
    state::UserToken.Update(TokenExpiringAt(kNow + 100));
    const std::string before = state::UserToken.Value();
    // Adds the shared library and the stop token of the running task to the deadlines of the case.
    auto with = [&c](const std::stop_token& stop) {
      PortalCall call = Call(c.call);
      call.stop = stop;
      return call;
    };

    auto refreshed = EndsWithin(
        20s, [&](const std::stop_token& stop) { return RefreshUserTokenAt(kNow, with(stop)); },
        [&] { portal.Stop(); });
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->message(), RefreshLine(c.ending));
    // A reply that breaks a limit must leave the token alone, even though the oversized one
    // contains a readable new token.
    EXPECT_EQ(state::UserToken.Value(), c.ending == Ending::kOk ? "from-a-big-reply" : before);

    auto logged_out = EndsWithin(
        20s, [&](const std::stop_token& stop) { return RequestLogoutApi(with(stop)); },
        [&] { portal.Stop(); });
    ASSERT_TRUE(logged_out.has_value());
    EXPECT_EQ(logged_out->message(), LogoutLine(c.ending));
  }
}

// The owner's stop ends a call in progress at once, on the call's failure path; a stop that
// came first sends nothing.
TEST_F(PortalTest, StopEndsACallInProgress) {
  using namespace std::chrono_literals;
  PortalReply late;
  late.body = R"({"code":200,"data":{"token":"too-late"}})";
  // Longer than the waits in this test are meant to last, so a call that ends was ended by the
  // stop and not by the reply.
  late.delay = 60s;
  sim_->SetRefreshReply(late);
  sim_->SetLogoutReply(late);
  const std::string before = state::UserToken.Value();
  struct Case {
    std::string name;
    std::function<Status(const PortalCall&)> call;
    std::string line;
  };
  const Case cases[] = {
      {"refresh", [](const PortalCall& call) { return RefreshUserTokenAt(kNow, call); },
       RefreshLine(Ending::kRequest)},
      {"logout", [](const PortalCall& call) { return RequestLogoutApi(call); },
       LogoutLine(Ending::kRequest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->ClearRequests();
    std::stop_source stop;
    std::atomic<bool> done{false};
    Status status = Ok();
    std::thread task([&] {
      status = c.call(Call({.stop = stop.get_token()}));
      done = true;
    });
    // Waits until the portal has recorded the request, so the stop arrives while the call is
    // waiting for its reply.
    ASSERT_TRUE(testsupport::Eventually([&] { return sim_->Requests().size() == 1; }));
    stop.request_stop();
    const bool ended = testsupport::Eventually([&] { return done.load(); });
    // Frees a call that ignored the stop, so that the join returns and the test can report the
    // failure.
    if (!ended) sim_->Stop();
    task.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(status.message(), c.line);
    EXPECT_EQ(state::UserToken.Value(), before);

    sim_->ClearRequests();
    // The same source has already been stopped, so this call starts with a stop pending. It must
    // give the same message without sending a request.
    EXPECT_EQ(c.call(Call({.stop = stop.get_token()})).message(), c.line);
    EXPECT_TRUE(sim_->Requests().empty());
  }
}

}  // namespace
}  // namespace brim::session
