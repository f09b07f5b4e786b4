// End to end: the real brimcore process on 127.0.0.1 with its fixed waits shrunk, driven over
// mutual TLS by this test's own gRPC client, against the gateway and portal simulators.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "tests/support/brimcore_process.h"
#include "tests/support/eventually.h"
#include "tests/support/secrets_scan.h"
#include "tests/support/test_pki.h"
#include "tests/support/tokens.h"
#include "tools/gatewaysim/gateway_sim.h"
#include "tools/gatewaysim/portal_sim.h"

namespace {

using brim::testsupport::Eventually;
using google::protobuf::Empty;
using namespace std::chrono_literals;

constexpr std::string_view kDone = "操作成功！";

using brim::testsupport::FreePort;

std::string Jwt(const std::string& claims) { return brim::testsupport::UnsignedJwt(claims); }

// Whole seconds since the epoch on the wall clock, the unit in which a JWT's exp claim is written,
// so tests can build tokens that expire at a chosen distance from now. A steady clock would not
// do, because its zero point is arbitrary.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A server stream together with the context it runs on. The context must outlive the reader, so it
// is declared first and destroyed last. A ClientContext can be neither copied nor moved, which is
// why watches are created on the heap and passed by pointer or reference. Next() blocks until a
// message arrives and gives nullopt once the stream ends, also when the deadline set on the
// context ends it.
template <typename Msg>
struct Watch {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<Msg>> reader;
  std::optional<Msg> Next() {
    Msg message;
    if (!reader->Read(&message)) return std::nullopt;
    return message;
  }
};

class E2EUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brim::testsupport::MakeTempDir("e2e_user");
    auto ca = brim::testsupport::MakeCa("E2E CA");
    auto local = brim::testsupport::IssueCert(
        ca, {.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}});
    auto ui =
        brim::testsupport::IssueCert(ca, {.common_name = "ui", .server = false, .client = true});
    brim::testsupport::WriteText(dir_ + "/certs/ca.pem", ca.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.pem", local.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.key", local.key);
    brim::testsupport::WriteText(dir_ + "/certs/client.pem", ui.cert);
    brim::testsupport::WriteText(dir_ + "/certs/client.key", ui.key);
    // The keys, whole or in part, belong in certs/ only.
    for (const auto* pem : {&ui.key, &local.key}) {
      for (auto& line : brim::testsupport::PemBodyLines(*pem)) secrets_.push_back(line);
    }

    gateway_ = std::make_unique<brim::gatewaysim::GatewaySim>(
        brim::gatewaysim::Options{.cert_pem = local.cert, .key_pem = local.key});
    ASSERT_TRUE(gateway_->Start().ok());
    portal_ = std::make_unique<brim::gatewaysim::PortalSim>(local.cert, local.key);
    ASSERT_GT(portal_->Start(), 0);
    ::protocol::AuthorizationResponse knock;
    // The portal has to be running by now, because its port becomes part of the address the
    // gateway hands out. The browser policy set below is what BrimctlLogin later expects to see
    // printed by the watch command.
    knock.set_portal("https://127.0.0.1:" + std::to_string(portal_->Port()) + "/login");
    knock.set_vpnservertunnelproto("udp");
    knock.set_globalbrowserpolicy(R"({"watermark":true})");
    gateway_->SetKnockReply(knock);

    // Kept in a member because Brimctl() needs the same port later to reach this process.
    grpc_port_ = FreePort();
    const int grpc_port = grpc_port_;
    pid_ = brim::testsupport::StartBrimcore({BRIMCORE_PATH, dir_, grpc_port, FreePort()});
    ASSERT_GE(pid_, 0);

    grpc::SslCredentialsOptions options{ca.cert, ui.key, ui.cert};
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port),
                                   grpc::SslCredentials(options));
    // A connected channel shows that the process is up and that both sides accepted each other's
    // certificate. The GetUserState call that follows shows that the user service itself answers,
    // so a test body never begins against a half-started process.
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 20s))
        << "brimcore did not start serving";
    user_ = ::client::UserService::NewStub(channel_);
    client_ = ::client::ClientService::NewStub(channel_);

    grpc::ClientContext context;
    ::client::UserState state;
    auto status = user_->GetUserState(&context, Empty(), &state);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  // The service is stopped first, while the simulators still answer, so their shutdown does not
  // appear to it as a fault. The secret scan comes last, when the process can no longer add to its
  // files. The null checks matter because TearDown also runs after a failed assertion in SetUp,
  // possibly before a simulator exists.
  void TearDown() override {
    brim::testsupport::StopChild(pid_);
    if (gateway_) gateway_->Stop();
    if (portal_) portal_->Stop();
    ExpectNoSecretWritten();
  }

  // Every file the service wrote (its log, the host root) is scanned for the credentials this
  // test handed it: none may appear. Its log files are readable by their owner only.
  void ExpectNoSecretWritten() {
    namespace fs = std::filesystem;
    // With an error code the directory walk reports failure instead of throwing, and the loop then
    // ends.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.parent_path() == fs::path(dir_) / "certs" || !it->is_regular_file()) continue;
      if (path.filename().string().rfind("BrimClientCoreService", 0) == 0) {
        // Masks out the owner's bits and requires the rest to be zero: mode 0600 gives 0 and
        // passes, while 0640 leaves 040 and fails. The name is matched by prefix, so log files
        // with something after the base name are checked too.
        EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << path;
      }
    }
    // Also in the forms a log or a request would carry it (escaped, percent-encoded), and no
    // key file the service wrote is readable by others.
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      if (entry.path().filename() != "certs") written.push_back(entry.path().string());
    }
    for (const auto& finding : brim::testsupport::ScanForSecrets(secrets_, written)) {
      ADD_FAILURE() << finding;
    }
  }

  // A context serves one RPC only, so each call gets a new one. Used as Call().get(), the
  // temporary lives until the end of the full expression, which covers a blocking call. The
  // deadline turns a service that hangs into a failed status instead of a stuck test.
  std::unique_ptr<grpc::ClientContext> Call() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + 20s);
    return context;
  }

  ::client::BasicResponse SetServer() {
    ::client::ServerAddress request;
    request.set_server("127.0.0.1");
    request.set_port(gateway_->udp_port());
    ::client::BasicResponse response;
    EXPECT_TRUE(client_->SetServerAddress(Call().get(), request, &response).ok());
    return response;
  }

  ::client::BasicResponse Unary(grpc::Status (::client::UserService::Stub::*method)(
      grpc::ClientContext*, const Empty&, ::client::BasicResponse*)) {
    ::client::BasicResponse response;
    // Only the transport status is checked here. A refusal by the service still arrives as an OK
    // status with its own code in the response, such as 502 from RefreshUserToken, and is left for
    // the caller to judge.
    EXPECT_TRUE(((*user_).*method)(Call().get(), Empty(), &response).ok());
    return response;
  }

  ::client::BasicResponse Login(const std::string& token, const std::string& refresh) {
    // Texts too short to be told from ordinary words are not credentials worth scanning for.
    for (const auto& secret : {token, refresh}) {
      if (secret.size() >= 8) secrets_.push_back(secret);
    }
    ::client::SetTokenRequest request;
    request.set_token(token);
    request.set_refreshtoken(refresh);
    ::client::BasicResponse response;
    EXPECT_TRUE(user_->SetUserToken(Call().get(), request, &response).ok());
    return response;
  }

  // Open this before the step whose states are to be read. Waiting for the initial metadata holds
  // the caller until the server has taken up the stream. The 30-second deadline bounds every later
  // read, so an Await for a state that never comes returns false.
  std::unique_ptr<Watch<::client::UserState>> States() {
    auto watch = std::make_unique<Watch<::client::UserState>>();
    watch->context.set_deadline(std::chrono::system_clock::now() + 30s);
    watch->reader = user_->GetUserStateStream(&watch->context, Empty());
    watch->reader->WaitForInitialMetadata();
    return watch;
  }

  // Reads states until `want` arrives; false if the stream ends first.
  static bool Await(Watch<::client::UserState>& watch, ::client::UserLoginState want) {
    // States read on the way are consumed and lost, but the stream stays usable: a later Await on
    // the same watch continues after the state found here.
    while (auto next = watch.Next()) {
      if (next->loginstate() == want) return true;
    }
    return false;
  }

  // Counts over all frames the gateway has recorded so far. Tests therefore take the count before
  // an action and compare with that number plus one afterwards, which catches a missing frame as
  // well as a doubled one. Frames without a decoded command are skipped.
  size_t FramesOf(::protocol::Commands command) {
    size_t n = 0;
    for (const auto& frame : gateway_->Frames()) {
      if (frame.command && frame.command->command() == command) ++n;
    }
    return n;
  }

  // Server set, knock and channel, login completed by the gateway.
  void LogIn(const std::string& token) {
    // The order matters: the knock needs the server address, and the login needs the channel that
    // SecurityAuth sets up. The state stream is opened before the token is sent, so the change to
    // Login cannot pass unseen.
    ASSERT_EQ(SetServer().code(), 200);
    ASSERT_EQ(Unary(&::client::UserService::Stub::SecurityAuth).code(), 200);
    auto states = States();
    ASSERT_EQ(Login(token, "refresh-e2e").code(), 200);
    ASSERT_TRUE(Await(*states, ::client::UserLoginState_Login));
  }

  // A brimctl command line talking to this brimcore.
  // Each run ends within a minute, so a read of its output is bounded.
  std::string Brimctl(const std::string& args) const {
    return "BRIMCTL_ADDR=127.0.0.1:" + std::to_string(grpc_port_) + " BRIM_CERT_DIR=" + dir_ +
           "/certs timeout 60 " BRIMCTL_PATH " " + args;
  }

  // Reads the whole file anew on each call, so polling loops see lines added meanwhile. A log that
  // does not exist yet reads as an empty string.
  std::string Log() const {
    std::ifstream in(dir_ + "/log/BrimClientCoreService.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The service's threads of one name, by thread id (its periodic jobs run on threads "job").
  std::vector<std::string> ServiceThreadsNamed(const std::string& name) const {
    std::vector<std::string> ids;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream comm(task.path() / "comm");
      std::string thread_name;
      if (std::getline(comm, thread_name) && thread_name == name) {
        ids.push_back(task.path().filename().string());
      }
    }
    return ids;
  }
  // Waits until each thread of `ids` has ended.
  bool AwaitThreadsEnded(const std::vector<std::string>& ids) const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task/";
    return Eventually(
        [&] {
          return std::none_of(ids.begin(), ids.end(), [&](const std::string& id) {
            return std::filesystem::exists(tasks + id);
          });
        },
        10s);
  }

  std::string dir_;
  std::vector<std::string> secrets_;
  int grpc_port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<brim::gatewaysim::GatewaySim> gateway_;
  std::unique_ptr<brim::gatewaysim::PortalSim> portal_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::client::UserService::Stub> user_;
  std::unique_ptr<::client::ClientService::Stub> client_;
};

TEST_F(E2EUserTest, KnockLoginAndLogout) {
  ASSERT_EQ(SetServer().code(), 200);
  auto auth = Unary(&::client::UserService::Stub::SecurityAuth);
  ASSERT_EQ(auth.code(), 200) << auth.message();
  EXPECT_EQ(nlohmann::json::parse(auth.message()),
            nlohmann::json(
                {{"portal", "https://127.0.0.1:" + std::to_string(portal_->Port()) + "/login"}}));

  auto states = States();
  auto login = Login(Jwt(R"({"user_name":"lei","exp":4102444800})"), "refresh-e2e");
  EXPECT_EQ(login.code(), 200);
  EXPECT_EQ(login.message(), kDone);
  auto next = states->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loginstate(), ::client::UserLoginState_LogingIn);
  next = states->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->loginstate(), ::client::UserLoginState_Login);

  auto again = Login("t", "r");
  EXPECT_EQ(again.code(), 501);
  EXPECT_EQ(again.message(), "当前用户已经登录，不能重复操作");

  const size_t notices = FramesOf(::protocol::INTERRUPT_USER);
  EXPECT_EQ(Unary(&::client::UserService::Stub::Logout).code(), 200);
  EXPECT_TRUE(Await(*states, ::client::UserLoginState_Logout));
  EXPECT_TRUE(Eventually([&] { return FramesOf(::protocol::INTERRUPT_USER) != notices; }, 10s));
  EXPECT_EQ(FramesOf(::protocol::INTERRUPT_USER), notices + 1);
  ::client::UserState state;
  EXPECT_TRUE(Eventually(
      [&] {
        return user_->GetUserState(Call().get(), Empty(), &state).ok() && state.usertoken().empty();
      },
      10s));
  EXPECT_EQ(state.usertoken(), "");
}

// A browser record reaches the gateway; its text is logged with line breaks escaped, so it can
// never forge a log entry, and a type this build does not know is logged by number.
TEST_F(E2EUserTest, BrowserRecordsReachTheGatewayAndCannotForgeLogEntries) {
  LogIn(Jwt(R"({"user_name":"lei","exp":4102444800})"));
  struct Case {
    int type;
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {1, "visited\r\n2024-01-09 16:05:01 [INFO] forged", "Type -> BROWSER_ACCESS_LOG"},
      {7, "undefined type", "Type -> 7 , MessageType -> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const size_t reports = FramesOf(::protocol::LOG_REPORT);
    ::client::LogMsg record;
    record.set_msgtype(static_cast<::client::LogMsg::LogMsgType>(c.type));
    record.set_message(c.message);
    ::client::BasicResponse reply;
    ASSERT_TRUE(client_->ReportLogMsg(Call().get(), record, &reply).ok());
    EXPECT_EQ(reply.code(), 200);
    EXPECT_TRUE(Eventually([&] { return FramesOf(::protocol::LOG_REPORT) != reports; }, 10s));
    ASSERT_EQ(FramesOf(::protocol::LOG_REPORT), reports + 1);
    EXPECT_NE(Log().find(c.logged), std::string::npos);
  }
  EXPECT_NE(Log().find("visited\\r\\n2024-01-09 16:05:01 [INFO] forged"), std::string::npos);
  EXPECT_EQ(Log().find("\n2024-01-09 16:05:01 [INFO] forged"), std::string::npos);
}

TEST_F(E2EUserTest, SilentGatewayAndSecondAttempt) {
  // Without an answer to the token the login stays in progress, which leaves room for the second
  // attempt and then lets the watchdog expire.
  gateway_->SetAnswerToken(false);
  ASSERT_EQ(SetServer().code(), 200);
  ASSERT_EQ(Unary(&::client::UserService::Stub::SecurityAuth).code(), 200);
  auto states = States();
  EXPECT_EQ(Login("t1", "r1").code(), 200);
  auto second = Login("t2", "r2");
  EXPECT_EQ(second.code(), 501);
  EXPECT_EQ(second.message(), "当前用户已经处于登录状态，不能重复操作");
  // The 8-second watchdog, shrunk by the time scale.
  EXPECT_TRUE(Await(*states, ::client::UserLoginState_LogFailed));
}

TEST_F(E2EUserTest, KickOffByTheGateway) {
  LogIn(Jwt(R"({"user_name":"lei","exp":4102444800})"));
  auto states = States();
  const size_t notices = FramesOf(::protocol::INTERRUPT_USER);
  ::protocol::KickoffUser kick;
  kick.set_type(::protocol::KickoffUser::KickOff);
  ASSERT_TRUE(gateway_->Push(::protocol::INTERRUPT_USER, kick).ok());
  EXPECT_TRUE(Await(*states, ::client::UserLoginState_Logout));
  EXPECT_TRUE(Eventually([&] { return FramesOf(::protocol::INTERRUPT_USER) != notices; }, 10s));
  EXPECT_EQ(FramesOf(::protocol::INTERRUPT_USER), notices + 1);
  ::client::PortalAddress portal;
  EXPECT_TRUE(Eventually(
      [&] {
        return client_->GetPortalAddress(Call().get(), Empty(), &portal).ok() &&
               portal.ByteSizeLong() == 0;
      },
      10s));
  EXPECT_EQ(portal.ByteSizeLong(), 0u);
}

TEST_F(E2EUserTest, ChannelDropReconnectsThenGatewayGoneLogsOut) {
  const std::string token = Jwt(R"({"user_name":"lei","exp":4102444800})");
  LogIn(token);
  auto states = States();
  const size_t notices = FramesOf(::protocol::RECONNECT_NOTIFY);
  gateway_->DropConnections();
  EXPECT_TRUE(Eventually([&] { return FramesOf(::protocol::RECONNECT_NOTIFY) != notices; }, 10s));
  ASSERT_EQ(FramesOf(::protocol::RECONNECT_NOTIFY), notices + 1);
  bool carries_token = false;
  for (const auto& frame : gateway_->Frames()) {
    if (frame.command && frame.command->command() == ::protocol::RECONNECT_NOTIFY) {
      carries_token = frame.body.find(token) != std::string::npos;
    }
  }
  EXPECT_TRUE(carries_token);

  gateway_->SetAnswerKnock(false);
  gateway_->SetAcceptConnections(false);
  gateway_->DropConnections();
  EXPECT_TRUE(Await(*states, ::client::UserLoginState_Logout));
}

// The 30-second job (shrunk by the time scale) refreshes a token near expiry on its own.
TEST_F(E2EUserTest, TokenRefreshAtThePortal) {
  const std::string fresh =
      Jwt(R"({"user_name":"lei","exp":)" + std::to_string(Now() + 3600) + "}");
  secrets_.push_back(fresh);  // handed out by the portal
  brim::gatewaysim::PortalReply reply;
  reply.status = 500;  // only the JSON code counts
  reply.body = R"({"code":200,"msg":"ok","data":{"token":")" + fresh + R"("}})";
  portal_->SetRefreshReply(reply);
  auto tokens = std::make_unique<Watch<::client::UserTokenRefresh>>();
  tokens->context.set_deadline(std::chrono::system_clock::now() + 30s);
  tokens->reader = user_->GetUserTokenStream(&tokens->context, Empty());
  tokens->reader->WaitForInitialMetadata();

  LogIn(Jwt(R"({"user_name":"lei","exp":)" + std::to_string(Now() + 300) + "}"));
  ::client::UserState state;
  std::optional<::client::UserTokenRefresh> next;
  // The login's own token is sent too once the state is Login; wait for the refreshed one.
  do {
    next = tokens->Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code(), 200);
    ASSERT_TRUE(user_->GetUserState(Call().get(), Empty(), &state).ok());
  } while (state.usertoken() != fresh);
  ASSERT_FALSE(portal_->Requests().empty());
  for (const auto& request : portal_->Requests()) {
    EXPECT_EQ(request.refresh_token, "refresh-e2e");
  }

  // An hour left: the control API's refresh has nothing to do and succeeds.
  // A run that read the old token began before the fresh one came, so it is on a job thread of
  // now: once those have ended, no run of the old token is left to ask the portal.
  ASSERT_TRUE(AwaitThreadsEnded(ServiceThreadsNamed("job")));
  const size_t requests = portal_->Requests().size();
  auto refreshed = Unary(&::client::UserService::Stub::RefreshUserToken);
  EXPECT_EQ(refreshed.code(), 200);
  EXPECT_EQ(refreshed.message(), kDone);
  EXPECT_EQ(portal_->Requests().size(), requests);
}

TEST_F(E2EUserTest, TokenWithoutExpiryCannotBeRefreshed) {
  LogIn(Jwt(R"({"user_name":"lei"})"));
  auto refreshed = Unary(&::client::UserService::Stub::RefreshUserToken);
  EXPECT_EQ(refreshed.code(), 502);
  EXPECT_EQ(refreshed.message(), "刷新token失败！");
  // The request fails before the portal is contacted, and the periodic job has not asked there
  // either.
  EXPECT_TRUE(portal_->Requests().empty());
}

// The command-line client drives the same login and follows it on its watch command.
TEST_F(E2EUserTest, BrimctlLogin) {
  ASSERT_EQ(SetServer().code(), 200);
  std::FILE* watch = popen((Brimctl("watch 3") + " 2>&1").c_str(), "r");
  ASSERT_NE(watch, nullptr);
  // The watch says so once the service follows the values for it.
  char line[512] = {};
  bool following = false;
  while (!following && std::fgets(line, sizeof(line), watch) != nullptr) {
    following =
        std::string(line) == "brimctl: watching the user state, user token and browser policy\n";
  }
  ASSERT_TRUE(following) << line;
  EXPECT_NE(Log().find("[client message][user]: Read user state streaming."), std::string::npos);

  std::FILE* auth = popen(Brimctl("auth").c_str(), "r");
  ASSERT_NE(auth, nullptr);
  ASSERT_NE(std::fgets(line, sizeof(line), auth), nullptr);
  EXPECT_EQ(std::string(line).rfind("200 {\"portal\":", 0), 0u) << line;
  EXPECT_EQ(pclose(auth), 0);

  secrets_.push_back(Jwt(R"({"exp":4102444800})"));
  EXPECT_EQ(
      std::system(Brimctl("login " + Jwt(R"({"exp":4102444800})") + " r1 >/dev/null").c_str()), 0);
  std::vector<std::string> seen;
  while (std::fgets(line, sizeof(line), watch) != nullptr) seen.emplace_back(line);
  EXPECT_EQ(pclose(watch), 0);
  // The three streams are read apart: the knock's policy and the two states, in any interleaving
  // but the states in order.
  const std::vector<std::string> states_seen = [&] {
    std::vector<std::string> only;
    for (const auto& l : seen) {
      if (l.rfind("user state: ", 0) == 0) only.push_back(l);
    }
    return only;
  }();
  EXPECT_EQ(states_seen,
            (std::vector<std::string>{"user state: LogingIn\n", "user state: Login\n"}));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "browser policy: {\"watermark\":true}\n"),
            seen.end());

  std::FILE* status = popen(Brimctl("status").c_str(), "r");
  ASSERT_NE(status, nullptr);
  ASSERT_NE(std::fgets(line, sizeof(line), status), nullptr);
  EXPECT_EQ(std::string(line), "login state: Login\n");
  pclose(status);
}

}  // namespace
