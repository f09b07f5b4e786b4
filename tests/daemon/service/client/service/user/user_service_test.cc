// The user service over a real mutual-TLS gRPC connection, against the gateway and portal
// simulators on 127.0.0.1.
#include "daemon/service/client/service/user_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/logger/logger.h"
#include "daemon/service/scheduler/watchers.h"
#include "daemon/service/session/channel.h"
#include "daemon/service/session/messages.h"
#include "daemon/service/state/state.h"
#include "tests/daemon/service/session/portal/jwt_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_pki.h"
#include "tools/gatewaysim/gateway_sim.h"
#include "tools/gatewaysim/portal_sim.h"

namespace brim::service {
namespace {

using constant::ConnectionState;
using constant::UserLoginState;
using google::protobuf::Empty;

// The login watchdog and the channel's reconnection wait on the manual clocks below.
constexpr std::chrono::milliseconds kWatchdog{8000};
// Message expected with code 200 from the token and logout calls. SecurityAuth puts the portal's
// JSON in that field instead.
constexpr std::string_view kDone = "操作成功！";

// Reads the file afresh on each call, so a poll sees lines appended since the last one. A file
// that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using testsupport::Eventually;

// An open server stream whose observation has begun on the server.
template <typename Msg>
struct Watch {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<Msg>> reader;

  // The deadline is absolute and covers the whole stream, not each read. With the default, all
  // reads together have 10 s from construction, so a message that never comes fails the test and
  // does not hang it.
  explicit Watch(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    context.set_deadline(std::chrono::system_clock::now() + limit);
  }
  // Blocks until a message comes or the stream ends. An empty result does not say why it ended
  // (deadline, cancellation or the server); the reader's Finish does.
  std::optional<Msg> Next() {
    Msg message;
    if (!reader->Read(&message)) return std::nullopt;
    return message;
  }
};

// One service, server, channel, gateway and portal are built once and shared by the suite's tests,
// while the login, token and address values live in process-wide state. SetUp and TearDown bring
// both back to a known start around each test. What the gateway has recorded is not cleared
// between tests, so they take a count first and compare with it afterwards.
class UserServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testsupport::MakeTempDir("user_service_test"));
    log_path_ = new std::string(*dir_ + "/brim.log");
    // The log goes to a file of the suite's own, which tests search for lines that must appear and
    // for token values that must not.
    logger::ResetLoggerFile(*log_path_, {});
    auto ca = testsupport::MakeCa("User Service Test CA");
    testsupport::WriteText(*dir_ + "/ca.pem", ca.cert);
    // The trust store for the management channel and the portal.
    // NOLINTBEGIN(concurrency-mt-unsafe): before this suite starts any server or client thread
    setenv("SSL_CERT_FILE", (*dir_ + "/ca.pem").c_str(), 1);
    unsetenv("CURL_CA_BUNDLE");
    // NOLINTEND(concurrency-mt-unsafe)
    auto local =
        testsupport::IssueCert(ca, {.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}});
    auto client =
        testsupport::IssueCert(ca, {.common_name = "ui", .server = false, .client = true});

    server_options_ = new grpc::SslServerCredentialsOptions(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    server_options_->pem_root_certs = ca.cert;
    server_options_->pem_key_cert_pairs.push_back({local.key, local.cert});
    tasks_ = new tasks::TaskGroup();
    // Two separate clocks, so a test can let a login time out without also moving the channel's
    // reconnection on, and the other way round.
    watchdog_clock_ = new testsupport::ManualClock();
    channel_clock_ = new testsupport::ManualClock();
    channel_ = new session::Channel(*channel_clock_);
    messages_ = new session::Messages(*channel_, {});
    // The channel is given the handler of `messages_` as it starts, so that object has to exist by
    // now although it is itself built on the channel.
    ASSERT_TRUE(channel_->Start({.on_frame = messages_->OnFrame()}).ok());
    records_ = new Diagnostics();
    // The callbacks capture nothing: they reach the channel and the messages through the static
    // pointers when called, so both must stay alive as long as the service can be called.
    service_ = new UserService(
        *records_,
        {.connect_mgm =
             [](const std::stop_token& stop) { return channel_->ConnectMgmServer(stop); },
         .send_user_token = [] { return messages_->SetUserToken(); },
         .curl = curl_},
        tasks_->AsSpawner(), tasks_->Token(), *watchdog_clock_);
    client_options_ = new grpc::SslCredentialsOptions{ca.cert, client.key, client.cert};
    auto served = Serve(*service_);
    ASSERT_TRUE(served.server);
    // Ownership moves to plain static pointers, so nothing is destroyed by itself;
    // TearDownTestSuite deletes them by hand in the order it needs.
    server_ = served.server.release();
    stub_ = served.stub.release();

    gateway_ = new gatewaysim::GatewaySim({.cert_pem = local.cert, .key_pem = local.key});
    ASSERT_TRUE(gateway_->Start().ok());
    portal_ = new gatewaysim::PortalSim(local.cert, local.key);
    ASSERT_GT(portal_->Start(), 0);
  }

  // The order matters. The server ends first so that no call is inside the service when it goes;
  // the service goes before the records it refers to, the tasks before the clock their watchdogs
  // sleep on, and the messages before the channel they were built on.
  static void TearDownTestSuite() {
    server_->Shutdown(std::chrono::system_clock::now());  // ends open streams too
    delete stub_;
    delete server_;
    delete service_;
    delete records_;
    delete tasks_;  // the login watchdogs end at its stop
    channel_->Shutdown();
    delete messages_;
    delete channel_;
    delete watchdog_clock_;
    delete channel_clock_;
    gateway_->Stop();
    portal_->Stop();
    delete server_options_;
    delete client_options_;
  }

  struct Served {
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<::client::UserService::Stub> stub;
  };

  // `service` on a port of its own over the suite's mutual TLS, and a client of it.
  static Served Serve(UserService& service) {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(*server_options_), &port);
    builder.RegisterService(&service);
    // The port is filled in during BuildAndStart, so it can only be read after this line.
    Served served{builder.BuildAndStart(), nullptr};
    // Still zero when the address could not be bound. The empty result then fails the caller's
    // check on `server`.
    if (port == 0) return {};
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::SslCredentials(*client_options_));
    served.stub = ::client::UserService::NewStub(channel);
    return served;
  }

  // Undoes whatever an earlier test did to the simulators: answers switched off, a raw knock
  // reply, connections refused. The state values then point at this gateway, and the login watcher
  // starts last, once all of that is in place.
  void SetUp() override {
    ::protocol::AuthorizationResponse knock;
    knock.set_portal(PortalAddress());
    knock.set_globalbrowserpolicy("{}");
    knock.set_vpnservertunnelproto("udp");
    gateway_->SetKnockReply(knock);
    gateway_->SetAnswerKnock(true);
    gateway_->SetKnockRawReply(std::nullopt);
    gateway_->SetAnswerToken(true);
    gateway_->SetAcceptConnections(true);
    state::ServerAddress.Set("127.0.0.1");
    state::ServerPort.Set(gateway_->udp_port());
    // The observation is made in the capture, on the test's own thread, so a login change right
    // after SetUp is not lost if the watcher's thread starts late. The capture is const inside the
    // lambda, hence the clone.
    watcher_ = std::jthread([stream = state::LoginState.Observe()](std::stop_token stop) {
      scheduler::RunUserStateWatcher(stream.Clone(), std::move(stop), ChannelActions());
    });
  }

  void TearDown() override {
    // Both watchers end before the channel is closed and the state set to Logout below; still
    // running, they would take these for a real loss and a real logout and act on them. The
    // channel watcher is joinable only in tests that started it.
    for (auto* task : {&channel_watcher_, &watcher_}) {
      if (!task->joinable()) continue;
      task->request_stop();
      task->join();
    }
    channel_->StopTcpConnection();
    state::LoginState.Update(UserLoginState::Logout);
    // Watchdogs of this test's logins fire now, logged out, and leave no task behind. Each must
    // be parked first, or it would count its 8 s from after the advance.
    EXPECT_TRUE(Eventually([] { return watchdog_clock_->Sleepers() == tasks_->Running(); }));
    watchdog_clock_->Advance(kWatchdog);
    // Waiting for zero tasks keeps the next test's sleeper count honest: its WaitForSleepers(1)
    // must not be met by a watchdog left over from here.
    EXPECT_TRUE(Eventually([] { return tasks_->Running() == 0; }));
    state::UserToken.Update("");
    state::RefreshToken.Update("");
    state::PortalAddress.Set("");
    // Portal requests are cleared for each test, which is why tests can compare their number with
    // 1 outright, unlike gateway frames and knocks.
    portal_->ClearRequests();
  }

  static std::string PortalAddress() {
    return "https://127.0.0.1:" + std::to_string(portal_->Port()) + "/login";
  }

  template <typename Msg>
  std::unique_ptr<Watch<Msg>> Open(
      std::unique_ptr<grpc::ClientReader<Msg>> (::client::UserService::Stub::*method)(
          grpc::ClientContext*, const Empty&),
      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto watch = std::make_unique<Watch<Msg>>(limit);
    watch->reader = (stub_->*method)(&watch->context, Empty());
    // Waiting for the server's metadata is what lets a test change state right after Open and
    // expect the message. Without it the change could come before the server had begun to observe.
    watch->reader->WaitForInitialMetadata();
    return watch;
  }

  ::client::BasicResponse Call(grpc::Status (::client::UserService::Stub::*method)(
      grpc::ClientContext*, const Empty&, ::client::BasicResponse*)) {
    grpc::ClientContext context;
    ::client::BasicResponse response;
    // The RPC itself must succeed even when the service refuses: refusals such as 501 travel in
    // the response's code, not in the gRPC status.
    EXPECT_TRUE((stub_->*method)(&context, Empty(), &response).ok());
    return response;
  }

  ::client::BasicResponse SetToken(const std::string& token, const std::string& refresh) {
    grpc::ClientContext context;
    ::client::SetTokenRequest request;
    request.set_token(token);
    request.set_refreshtoken(refresh);
    ::client::BasicResponse response;
    EXPECT_TRUE(stub_->SetUserToken(&context, request, &response).ok());
    return response;
  }

  // Counts over everything the gateway has recorded, earlier tests included, so callers compare a
  // count taken before with one taken after. Frames without a decoded command are skipped.
  size_t FramesOf(::protocol::Commands command) {
    size_t n = 0;
    for (const auto& frame : gateway_->Frames()) {
      if (frame.command && frame.command->command() == command) ++n;
    }
    return n;
  }

  // Knock and channel, then a login the gateway completes.
  void LogIn(const std::string& token, const std::string& refresh) {
    // The knock has to come first: SetUserToken is refused with 501 while the channel is not
    // connected.
    ASSERT_EQ(Call(&::client::UserService::Stub::SecurityAuth).code(), 200);
    ASSERT_EQ(SetToken(token, refresh).code(), 200);
    // Code 200 only says that the token was accepted. The login is complete when the gateway's
    // answer has come back over the channel, so the state is polled for.
    ASSERT_TRUE(Eventually([] { return state::LoginState.Value() == UserLoginState::Login; }));
  }

  static inline std::string* dir_ = nullptr;
  static inline std::string* log_path_ = nullptr;
  static inline tasks::TaskGroup* tasks_ = nullptr;
  static inline testsupport::ManualClock* watchdog_clock_ = nullptr;
  static inline testsupport::ManualClock* channel_clock_ = nullptr;
  static inline session::Channel* channel_ = nullptr;
  static inline session::Messages* messages_ = nullptr;
  static inline Diagnostics* records_ = nullptr;
  static inline UserService* service_ = nullptr;
  static inline grpc::Server* server_ = nullptr;
  static inline ::client::UserService::Stub* stub_ = nullptr;
  static inline gatewaysim::GatewaySim* gateway_ = nullptr;
  static inline gatewaysim::PortalSim* portal_ = nullptr;
  // Made at program start, unlike the other members, and not deleted with them.
  static inline platform::CurlLibrary* curl_ = new platform::CurlLibrary();
  static inline grpc::SslServerCredentialsOptions* server_options_ = nullptr;
  static inline grpc::SslCredentialsOptions* client_options_ = nullptr;
  // The real actions, on this suite's channel.
  static scheduler::Actions ChannelActions() {
    auto actions = scheduler::DefaultActions(*curl_);
    scheduler::BindMgmChannel(actions, *channel_, *messages_);
    return actions;
  }

  // The channel state watcher, for the tests about channel losses.
  void StartChannelWatcher() {
    // As in SetUp, the observation begins on the caller's thread, so a connection dropped right
    // after this call is still seen.
    channel_watcher_ =
        std::jthread([stream = state::MgmChannelState.Observe()](std::stop_token stop) {
          scheduler::RunMgmChannelStateWatcher(stream.Clone(), std::move(stop), ChannelActions());
        });
  }

  std::jthread watcher_;
  std::jthread channel_watcher_;
};

TEST(PortalJson, EscapesMarkupCharacters) {
  struct Case {
    std::string portal;
    std::string json;
  };
  const Case cases[] = {
      {"https://portal.example.com/login", R"({"portal":"https://portal.example.com/login"})"},
      {"https://p.example/?a=1&b=<x>",
       R"({"portal":"https://p.example/?a=1\u0026b=\u003cx\u003e"})"},
      {"", R"({"portal":""})"},
      {"quote\"back\\", R"({"portal":"quote\"back\\"})"},
      {"line\xE2\x80\xA8sep", R"({"portal":"line\u2028sep"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.portal);
    auto json = PortalJson(c.portal);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.json);
    // Parsing the text back must give the original, so the escaping changes the spelling and not
    // the value.
    EXPECT_EQ(nlohmann::json::parse(*json)["portal"], c.portal);
  }
  // The byte FF cannot occur in UTF-8. Such an address is an error, not something to be replaced
  // or dropped.
  EXPECT_FALSE(PortalJson("bad \xFF utf-8").ok());
}

TEST_F(UserServiceTest, SecurityAuthChecksTheServerSettingsFirst) {
  const size_t knocks = gateway_->Knocks().size();
  // The address is still set from SetUp here, so the port's message shows. Further down both are
  // missing and the address's message shows, which fixes the order of the two checks.
  state::ServerPort.Set(0);
  auto response = Call(&::client::UserService::Stub::SecurityAuth);
  EXPECT_EQ(response.code(), 501);
  EXPECT_EQ(response.message(), "服务器端口不能为空！请先设定服务器端口");
  state::ServerAddress.Set("");
  response = Call(&::client::UserService::Stub::SecurityAuth);
  EXPECT_EQ(response.code(), 501);
  EXPECT_EQ(response.message(), "服务器地址不能为空！请先设定服务器地址");
  // Both refusals come before anything is sent to the gateway.
  EXPECT_EQ(gateway_->Knocks().size(), knocks);
}

TEST_F(UserServiceTest, SecurityAuthKnocksAndOpensTheChannel) {
  auto response = Call(&::client::UserService::Stub::SecurityAuth);
  ASSERT_EQ(response.code(), 200) << response.message();
  auto json = nlohmann::json::parse(response.message());
  EXPECT_EQ(json, nlohmann::json({{"portal", PortalAddress()}}));
  EXPECT_EQ(state::MgmChannelState.Value(), ConnectionState::Connected);

  // The channel is already connected from the first call, yet an unreadable knock reply still
  // fails this one.
  gateway_->SetKnockRawReply("not a reply");
  response = Call(&::client::UserService::Stub::SecurityAuth);
  EXPECT_EQ(response.code(), 500);
  EXPECT_EQ(response.message(), "安全认证失败！");
}

TEST_F(UserServiceTest, LoginReachesTheStateStream) {
  // The expiry is the start of the year 2100 in UTC, so the token counts as current throughout the
  // test.
  const std::string token = session::testing::MakeJwt(R"({"user_name":"lei","exp":4102444800})");
  state::LoginState.Update(UserLoginState::LogFailed);  // an earlier failure does not block
  ASSERT_EQ(Call(&::client::UserService::Stub::SecurityAuth).code(), 200);
  auto states = Open(&::client::UserService::Stub::GetUserStateStream);
  const size_t auth_frames = FramesOf(::protocol::AUTH_TOKEN);

  auto response = SetToken(token, "refresh-secret-1");
  EXPECT_EQ(response.code(), 200);
  EXPECT_EQ(response.message(), kDone);
  // The stream begins with the first change after it was opened: the LogFailed set above is not
  // sent, and LogingIn comes first.
  for (auto want : {::client::UserLoginState_LogingIn, ::client::UserLoginState_Login}) {
    auto next = states->Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->loginstate(), want);
    // The stream carries the state without the token, while the single GetUserState call below
    // does return it.
    EXPECT_EQ(next->usertoken(), "");
  }
  EXPECT_EQ(FramesOf(::protocol::AUTH_TOKEN), auth_frames + 1);
  EXPECT_EQ(state::RefreshToken.Value(), "refresh-secret-1");

  grpc::ClientContext context;
  ::client::UserState current;
  ASSERT_TRUE(stub_->GetUserState(&context, Empty(), &current).ok());
  EXPECT_EQ(current.loginstate(), ::client::UserLoginState_Login);
  EXPECT_EQ(current.usertoken(), token);

  response = SetToken(token, "refresh-secret-1");
  EXPECT_EQ(response.code(), 501);
  EXPECT_EQ(response.message(), "当前用户已经登录，不能重复操作");

  // Token values stay out of the log.
  const std::string log = ReadAll(*log_path_);
  // The log line itself has to be there; otherwise the two checks below would also pass on a log
  // that had recorded nothing.
  EXPECT_NE(log.find("[client message][user]: Set user Token: "), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("refresh-secret-1"), std::string::npos);
}

TEST_F(UserServiceTest, SilentGatewayFailsTheLoginAfterTheWatchdog) {
  gateway_->SetAnswerToken(false);
  ASSERT_EQ(Call(&::client::UserService::Stub::SecurityAuth).code(), 200);
  auto states = Open(&::client::UserService::Stub::GetUserStateStream);

  EXPECT_EQ(SetToken("t1", "r1").code(), 200);
  // A second token while the first is still waiting for its answer. It must not replace the first
  // one, which the check for "t1" further down confirms.
  auto again = SetToken("t2", "r2");
  EXPECT_EQ(again.code(), 501);
  EXPECT_EQ(again.message(), "当前用户已经处于登录状态，不能重复操作");
  auto next = states->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loginstate(), ::client::UserLoginState_LogingIn);

  // The watchdog fails the login once 8 s have passed, not before.
  ASSERT_TRUE(watchdog_clock_->WaitForSleepers(1));
  // Moves to 7999 ms, one short of the limit; the single millisecond that follows makes it exactly
  // 8000.
  watchdog_clock_->Advance(kWatchdog - std::chrono::milliseconds(1));
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::LogingIn);
  watchdog_clock_->Advance(std::chrono::milliseconds(1));
  next = states->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loginstate(), ::client::UserLoginState_LogFailed);
  EXPECT_NE(ReadAll(*log_path_)
                .find("[client message][user]:Login failed due to waiting Mgm "
                      "server response timeout! possibly invalid token"),
            std::string::npos);
  // A failed login leaves its token in the state. Only the login state shows the failure.
  EXPECT_EQ(state::UserToken.Value(), "t1");

  // Accepted again after the failure.
  gateway_->SetAnswerToken(true);
  EXPECT_EQ(SetToken("t3", "r3").code(), 200);
  ASSERT_TRUE(Eventually([] { return state::LoginState.Value() == UserLoginState::Login; }));
}

// A reply that comes at 7.9 s completes the login; the watchdog then finds nothing to do.
TEST_F(UserServiceTest, LoginAnsweredJustBeforeTheWatchdogStays) {
  gateway_->SetAnswerToken(false);
  ASSERT_EQ(Call(&::client::UserService::Stub::SecurityAuth).code(), 200);
  const size_t sent = FramesOf(::protocol::AUTH_TOKEN);
  ASSERT_EQ(SetToken("t-late", "r-late").code(), 200);
  // The gateway holds the connection the late reply goes back on.
  ASSERT_TRUE(Eventually([&] { return FramesOf(::protocol::AUTH_TOKEN) == sent + 1; }));
  ASSERT_TRUE(watchdog_clock_->WaitForSleepers(1));
  // 7900 ms here and 100 ms further down add up to the watchdog's 8000, with the gateway's reply
  // in between.
  watchdog_clock_->Advance(std::chrono::milliseconds(7900));
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::LogingIn);

  // Observed before the push, so that Login is the first change this observer can see.
  auto logins = state::LoginState.Observe();
  ASSERT_TRUE(gateway_->Push(::protocol::AUTH_TOKEN_RESP, ::protocol::AuthTokenResp()).ok());
  EXPECT_EQ(logins.WaitNextFor(std::chrono::seconds(5)), UserLoginState::Login);
  watchdog_clock_->Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(Eventually([] { return tasks_->Running() == 0; }));  // the watchdog has run
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);
  // No change came after Login. A watchdog that had failed the login would show here even if the
  // state had been set back since.
  EXPECT_FALSE(logins.HasNext());
}

TEST_F(UserServiceTest, SetUserTokenNeedsAConnectedChannel) {
  // Reconnected is refused like the others: the user's token can only be set while the state is
  // Connected, not merely while some connection exists.
  for (auto channel : {ConnectionState::Reconnected, ConnectionState::Disconnected,
                       ConnectionState::Reconnecting, ConnectionState::Failed}) {
    SCOPED_TRACE(static_cast<int>(channel));
    // Sets the state directly, with no connection made or lost, so only the service's own check is
    // tested.
    state::MgmChannelState.Update(channel);
    auto response = SetToken("t", "r");
    EXPECT_EQ(response.code(), 501);
    EXPECT_EQ(response.message(), "管理通道连接未建立，无法设定用户凭证");
    // The refusal also marks the login as failed, but the token that came with it is not stored.
    EXPECT_EQ(state::LoginState.Value(), UserLoginState::LogFailed);
    EXPECT_EQ(state::UserToken.Value(), "");
  }
}

// Logins at once: one attempt is taken, every other is refused as already logging in, and one
// token goes to the gateway.
TEST_F(UserServiceTest, LoginsAtOnceTakeOneAttempt) {
  gateway_->SetAnswerToken(false);
  ASSERT_EQ(Call(&::client::UserService::Stub::SecurityAuth).code(), 200);
  const size_t sent = FramesOf(::protocol::AUTH_TOKEN);
  constexpr int kCallers = 8;
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto response = SetToken("t" + std::to_string(i), "r");
      if (response.code() == 200) ++accepted;
      // The message is compared as well because code 501 is shared with other refusals, such as a
      // missing channel or a user who is already logged in.
      if (response.code() == 501 &&
          response.message() == "当前用户已经处于登录状态，不能重复操作") {
        ++refused;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), kCallers - 1);
  ASSERT_TRUE(Eventually([&] { return FramesOf(::protocol::AUTH_TOKEN) == sent + 1; }));
  ASSERT_TRUE(watchdog_clock_->WaitForSleepers(1));
  // With the gateway silent and the clock untouched, the one accepted attempt must still be
  // pending.
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::LogingIn);
}

TEST_F(UserServiceTest, LogoutRunsTheForcedLogout) {
  LogIn("access-1", "refresh-1");
  auto states = Open(&::client::UserService::Stub::GetUserStateStream);
  auto tokens =
      Open(&::client::UserService::Stub::GetUserTokenStream, std::chrono::milliseconds(1500));
  const size_t notices = FramesOf(::protocol::INTERRUPT_USER);

  auto response = Call(&::client::UserService::Stub::Logout);
  EXPECT_EQ(response.code(), 200);
  EXPECT_EQ(response.message(), kDone);
  auto next = states->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loginstate(), ::client::UserLoginState_Logout);
  // The reply and the Logout state can both arrive before the logout's remaining work is done, so
  // its effects are polled for.
  ASSERT_TRUE(Eventually([] { return state::PortalAddress.Get().empty(); }));
  EXPECT_TRUE(gateway_->WaitForFrames(1, std::chrono::milliseconds(2000)));
  EXPECT_TRUE(Eventually([&] { return FramesOf(::protocol::INTERRUPT_USER) == notices + 1; }));
  EXPECT_EQ(state::MgmChannelState.Value(), ConnectionState::Disconnected);
  EXPECT_EQ(state::UserToken.Value(), "");
  EXPECT_EQ(state::RefreshToken.Value(), "");
  // The clearing of the token is not a refresh: the token stream stays silent until its deadline.
  EXPECT_FALSE(tokens->Next());
  // The status tells a stream that was merely silent from one the server had ended, which would
  // also have made the read fail.
  EXPECT_EQ(tokens->reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // Logging out again is accepted and runs the logout again.
  EXPECT_EQ(Call(&::client::UserService::Stub::Logout).code(), 200);
  // The state was Logout already, so the stream passes on an update even when the value stays the
  // same.
  next = states->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loginstate(), ::client::UserLoginState_Logout);
}

TEST_F(UserServiceTest, RefreshThroughThePortalReachesTheTokenStream) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A minute from expiry is close enough for a refresh to go to the portal, while the new token's
  // hour is not; the second refresh below relies on that.
  const std::string old_token =
      session::testing::MakeJwt(R"({"user_name":"lei","exp":)" + std::to_string(now + 60) + "}");
  const std::string new_token =
      session::testing::MakeJwt(R"({"user_name":"lei","exp":)" + std::to_string(now + 3600) + "}");
  LogIn(old_token, "refresh-7");
  auto tokens = Open(&::client::UserService::Stub::GetUserTokenStream);

  gatewaysim::PortalReply reply;
  reply.status = 500;  // only the JSON code counts
  reply.body = R"({"code":200,"data":{"token":")" + new_token + R"("}})";
  portal_->SetRefreshReply(reply);
  auto response = Call(&::client::UserService::Stub::RefreshUserToken);
  EXPECT_EQ(response.code(), 200);
  EXPECT_EQ(response.message(), kDone);
  auto next = tokens->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->code(), 200);
  EXPECT_EQ(state::UserToken.Value(), new_token);
  ASSERT_EQ(portal_->Requests().size(), 1u);
  // The refresh token given at login is the one the portal receives.
  EXPECT_EQ(portal_->Requests()[0].refresh_token, "refresh-7");

  // Far from expiry now: nothing to do counts as success.
  EXPECT_EQ(Call(&::client::UserService::Stub::RefreshUserToken).code(), 200);
  EXPECT_EQ(portal_->Requests().size(), 1u);

  // A refused refresh.
  state::UserToken.Update(old_token);
  EXPECT_EQ(tokens->Next()->code(), 200);  // a token set while logged in is sent as well
  // The reverse of the first reply: there HTTP 500 with JSON code 200 succeeded, here HTTP 200
  // with JSON code 401 fails.
  reply.status = 200;
  reply.body = R"({"code":401,"msg":"refresh token expired"})";
  portal_->SetRefreshReply(reply);
  response = Call(&::client::UserService::Stub::RefreshUserToken);
  EXPECT_EQ(response.code(), 502);
  EXPECT_EQ(response.message(), "刷新token失败！");
  // A refused refresh leaves the old token in place and does not clear it.
  EXPECT_EQ(state::UserToken.Value(), old_token);
}

// A refresh held by a portal that does not answer ends when the service's owner stops, as a
// failed refresh.
TEST_F(UserServiceTest, TheOwnersStopEndsARefreshHeldByThePortal) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string token =
      session::testing::MakeJwt(R"({"user_name":"lei","exp":)" + std::to_string(now + 60) + "}");
  LogIn(token, "refresh-8");
  gatewaysim::PortalReply late;
  late.body = R"({"code":200,"data":{"token":"too-late"}})";
  late.delay = std::chrono::minutes(1);
  portal_->SetRefreshReply(late);

  // A stop source of its own: stopping the suite's tasks instead would end the shared service's
  // watchdogs for the tests that follow.
  std::stop_source owner;
  // Needs only curl, as a refresh uses neither the channel nor a watchdog. The login made through
  // the suite's service counts for this one too, since that state is shared by the process.
  UserService service(*records_, {.curl = curl_}, {}, owner.get_token());
  auto served = Serve(service);
  ASSERT_TRUE(served.server);
  std::atomic<bool> done{false};
  ::client::BasicResponse response;
  std::thread call([&] {
    grpc::ClientContext context;
    EXPECT_TRUE(served.stub->RefreshUserToken(&context, Empty(), &response).ok());
    done = true;
  });
  // The stop must hit a refresh the portal is already holding, not one that has yet to send its
  // request.
  ASSERT_TRUE(Eventually([] { return portal_->Requests().size() == 1; }));
  owner.request_stop();
  // The result is kept and asserted only after the join. An ASSERT here would return with the
  // thread still joinable, and destroying such a thread ends the process.
  const bool ended = Eventually([&] { return done.load(); });
  if (!ended) portal_->Stop();  // lets the call go; the suite's portal is gone after this
  call.join();
  served.server->Shutdown();
  ASSERT_TRUE(ended);
  // The thread wrote this response; reading it is sound because the join has come first.
  EXPECT_EQ(response.code(), 502);
  EXPECT_EQ(response.message(), "刷新token失败！");
  EXPECT_EQ(state::UserToken.Value(), token);
}

TEST_F(UserServiceTest, UpdateUserTokenSendsNothingToTheGateway) {
  // No knock is made in this test: storing the tokens does not ask for a connected channel, unlike
  // SetUserToken.
  const size_t frames = gateway_->Frames().size();
  grpc::ClientContext context;
  ::client::SetTokenRequest request;
  request.set_token("u-token");
  request.set_refreshtoken("u-refresh");
  ::client::BasicResponse response;
  ASSERT_TRUE(stub_->UpdateUserToken(&context, request, &response).ok());
  EXPECT_EQ(response.code(), 200);
  EXPECT_EQ(response.message(), kDone);
  EXPECT_EQ(state::UserToken.Value(), "u-token");
  EXPECT_EQ(state::RefreshToken.Value(), "u-refresh");
  // New tokens alone do not start a login.
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Logout);
  EXPECT_EQ(gateway_->Frames().size(), frames);
}

TEST_F(UserServiceTest, PolicyStreamSendsEveryLaterChangeInOrder) {
  // Set before the stream opens, so it must not be delivered: the first message expected is "p1".
  state::BrowserPolicy.Update("initial");
  auto policies = Open(&::client::UserService::Stub::GetGlobalBrowserPolicyStream);
  // All four updates are made before the first read, with a repeat and an empty policy among them.
  // The stream has to queue them: merging equal values or keeping only the latest would lose some.
  for (const char* policy : {"p1", "p1", "", "p2"}) state::BrowserPolicy.Update(policy);
  for (const char* want : {"p1", "p1", "", "p2"}) {
    auto next = policies->Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->policy(), want);
  }
  grpc::ClientContext context;
  ::client::GlobalBrowserPolicy current;
  ASSERT_TRUE(stub_->GetGlobalBrowserPolicy(&context, Empty(), &current).ok());
  EXPECT_EQ(current.policy(), "p2");
}

TEST_F(UserServiceTest, ManyWatchersEachGetTheChangeAndDepartedOnesEnd) {
  std::vector<std::unique_ptr<Watch<::client::UserState>>> watches;
  watches.reserve(20);
  for (int i = 0; i < 20; ++i)
    watches.push_back(Open(&::client::UserService::Stub::GetUserStateStream));
  // Half of the callers go away.
  for (int i = 0; i < 10; ++i) watches[i]->context.TryCancel();
  // A single update has to reach watchers 10 to 19 although 0 to 9 have just been cancelled.
  state::LoginState.Update(UserLoginState::LogFailed);
  for (int i = 10; i < 20; ++i) {
    auto next = watches[i]->Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->loginstate(), ::client::UserLoginState_LogFailed);
  }
  // A cancelled caller's read fails at once; it neither gets the update nor waits for its
  // deadline.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(watches[i]->Next());
  EXPECT_TRUE(Eventually([] {
    return ReadAll(*log_path_)
               .find(
                   "[client message][user]: send user state to client error! stream watch "
                   "return ") != std::string::npos;
  }));
}

TEST_F(UserServiceTest, GatewayKickOffLogsTheUserOut) {
  LogIn("access-k", "refresh-k");
  StartChannelWatcher();
  auto states = Open(&::client::UserService::Stub::GetUserStateStream);
  // Taken before the kick, so that the disconnection it leads to is the first change this observer
  // returns.
  auto channel = state::MgmChannelState.Observe();
  // The same command carries the gateway's kick-off one way and the client's logout notice the
  // other; the count here is for the notice.
  const size_t notices = FramesOf(::protocol::INTERRUPT_USER);

  ::protocol::KickoffUser kick;
  kick.set_type(::protocol::KickoffUser::KickOff);
  kick.set_message("kicked by admin");
  ASSERT_TRUE(gateway_->Push(::protocol::INTERRUPT_USER, kick).ok());

  auto next = states->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loginstate(), ::client::UserLoginState_Logout);
  // The logout notice reaches the gateway before the channel closes.
  EXPECT_TRUE(Eventually([&] { return FramesOf(::protocol::INTERRUPT_USER) == notices + 1; }));
  EXPECT_EQ(channel.WaitNextFor(std::chrono::seconds(5)), ConnectionState::Disconnected);
  EXPECT_TRUE(Eventually([] { return state::PortalAddress.Get().empty(); }));
  EXPECT_EQ(state::UserToken.Value(), "");
  EXPECT_EQ(state::RefreshToken.Value(), "");
}

TEST_F(UserServiceTest, DroppedChannelReconnectsAndReannouncesTheUser) {
  LogIn("access-r", "refresh-r");
  StartChannelWatcher();
  auto channel = state::MgmChannelState.Observe();
  const size_t notices = FramesOf(::protocol::RECONNECT_NOTIFY);

  gateway_->DropConnections();
  ASSERT_TRUE(channel_clock_->WaitForSleepers(1));  // the 3 s pause before the knock
  // The loss is not published as a state change by itself: until the pause is over, observers see
  // nothing.
  EXPECT_FALSE(channel.HasNext());
  channel_clock_->Advance(std::chrono::seconds(3));
  EXPECT_EQ(channel.WaitNextFor(std::chrono::seconds(5)), ConnectionState::Reconnecting);
  EXPECT_EQ(channel.WaitNextFor(std::chrono::seconds(5)), ConnectionState::Reconnected);
  ASSERT_TRUE(Eventually([&] { return FramesOf(::protocol::RECONNECT_NOTIFY) == notices + 1; }));
  bool carries_token = false;
  for (const auto& frame : gateway_->Frames()) {
    if (frame.command && frame.command->command() == ::protocol::RECONNECT_NOTIFY) {
      // Overwrites the result for each match, so the last notice recorded decides, which is the
      // one this reconnection sent.
      carries_token = frame.body.find("access-r") != std::string::npos;
    }
  }
  EXPECT_TRUE(carries_token);
  // Losing the channel for a while does not cost the user the login.
  EXPECT_EQ(state::LoginState.Value(), UserLoginState::Login);
}

TEST_F(UserServiceTest, GatewayGoneForGoodForcesTheLogout) {
  LogIn("access-g", "refresh-g");
  StartChannelWatcher();
  auto states = Open(&::client::UserService::Stub::GetUserStateStream);
  auto channel = state::MgmChannelState.Observe();

  // Both ways back are closed before the connections are dropped, so no reconnection can get
  // through in between.
  gateway_->SetKnockRawReply("not a reply");
  gateway_->SetAcceptConnections(false);
  gateway_->DropConnections();
  ASSERT_TRUE(channel_clock_->WaitForSleepers(1));
  channel_clock_->Advance(std::chrono::seconds(3));
  // Failed is the first change seen here, whereas a reconnection that gets through reports
  // Reconnecting first.
  EXPECT_EQ(channel.WaitNextFor(std::chrono::seconds(5)), ConnectionState::Failed);
  auto next = states->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loginstate(), ::client::UserLoginState_Logout);
  // The stream can show Logout before the token has been cleared, so the token is polled for.
  EXPECT_TRUE(Eventually([] { return state::UserToken.Value().empty(); }));
}

}  // namespace
}  // namespace brim::service
