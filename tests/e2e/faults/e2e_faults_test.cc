// Faults end to end: the real brimcore process (waits shrunk) against a gateway, a portal or a
// host that misbehaves. Each row sets up one fault, drives the service over its control API and
// checks the state it ends in, that it still serves, and that nothing is left behind.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "tests/support/brimcore_process.h"
#include "tests/support/eventually.h"
#include "tests/support/secrets_scan.h"
#include "tests/support/test_pki.h"
#include "tests/support/tokens.h"
#include "tools/gatewaysim/gateway_sim.h"
#include "tools/gatewaysim/portal_sim.h"

namespace {

namespace fs = std::filesystem;
using google::protobuf::Empty;
using namespace std::chrono_literals;
using brim::testsupport::Eventually;

constexpr std::string_view kStatePrefix = "mgmChannel state has change to  -> ";

// A TCP socket bound to 127.0.0.1 on a free port; listening when asked (to hold the port busy).
struct Port {
  int fd = -1;
  int port = 0;
  explicit Port(bool listen_on) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (listen_on) {
      EXPECT_EQ(listen(fd, 1), 0);
    } else {
      close(fd);
      fd = -1;
    }
  }
  ~Port() {
    if (fd >= 0) close(fd);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
};

int FreePort() { return Port(false).port; }

std::string Jwt(const std::string& claims) { return brim::testsupport::UnsignedJwt(claims); }

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Command lines ("pid: argv") of the processes whose parent is `parent`, from /proc.
std::vector<std::string> ChildrenOf(pid_t parent) {
  std::vector<std::string> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(name + ": " + ReadText(entry.path() / "cmdline"));
  }
  return children;
}

// Processes whose command line names `text` (a test folder).
std::vector<std::string> ProcessesNaming(const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = ReadText(entry.path() / "cmdline");
    if (cmdline.find(text) != std::string::npos) {
      found.push_back(entry.path().filename().string() + ": " + cmdline);
    }
  }
  return found;
}

// Resident memory of a process in KiB (0 when unknown).
long RssKib(pid_t pid) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class FaultsTest;

struct Row {
  const char* name;
  std::function<void(FaultsTest&)> run;
  bool start = true;  // false: the row starts brimcore itself
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FaultsTest : public ::testing::TestWithParam<Row> {
 public:
  void SetUp() override {
    dir_ = brim::testsupport::MakeTempDir("e2e_faults");
    ca_ = brim::testsupport::MakeCa("Faults CA");
    auto local = brim::testsupport::IssueCert(
        ca_, {.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}});
    ui_ = brim::testsupport::IssueCert(ca_, {.common_name = "ui", .server = false, .client = true});
    brim::testsupport::WriteText(dir_ + "/certs/ca.pem", ca_.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.pem", local.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.key", local.key);
    brim::testsupport::WriteText(dir_ + "/certs/client.pem", ui_.cert);
    brim::testsupport::WriteText(dir_ + "/certs/client.key", ui_.key);
    for (const auto* pem : {&ui_.key, &local.key}) {
      for (auto& line : brim::testsupport::PemBodyLines(*pem)) secrets_.push_back(line);
    }

    gateway = std::make_unique<brim::gatewaysim::GatewaySim>(
        brim::gatewaysim::Options{.cert_pem = local.cert, .key_pem = local.key});
    ASSERT_TRUE(gateway->Start().ok());
    portal = std::make_unique<brim::gatewaysim::PortalSim>(local.cert, local.key);
    ASSERT_GT(portal->Start(), 0);
    gateway->SetKnockReply(KnockReply());

    grpc_port = FreePort();
    diag_port = FreePort();
    if (GetParam().start) {
      ASSERT_TRUE(Start());
    }
  }

  void TearDown() override {
    if (pid_ > 0) {
      // The row's fault is over: the service still answers, runs no child of its own (no
      // tunnel was started), and stops cleanly on request.
      EXPECT_TRUE(Serving());
      // Short-lived commands of the periodic jobs may be running; they end on their own.
      EXPECT_TRUE(Eventually([&] { return ChildrenOf(pid_).empty(); }, 5s))
          << ::testing::PrintToString(ChildrenOf(pid_));
      const int status = brim::testsupport::StopChild(pid_);
      EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
    }
    // The watchdog script ends once the service has; nothing else of this folder runs on.
    EXPECT_TRUE(Eventually([&] { return ProcessesNaming(dir_).empty(); }, 5s))
        << ::testing::PrintToString(ProcessesNaming(dir_));
    if (gateway) gateway->Stop();
    if (portal) portal->Stop();
    std::vector<std::string> written;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      if (entry.path().filename() != "certs") written.push_back(entry.path().string());
    }
    for (const auto& finding : brim::testsupport::ScanForSecrets(secrets_, written)) {
      ADD_FAILURE() << finding;
    }
  }

  ::protocol::AuthorizationResponse KnockReply() const {
    ::protocol::AuthorizationResponse knock;
    knock.set_portal("https://127.0.0.1:" + std::to_string(portal->Port()) + "/login");
    knock.set_vpnservertunnelproto("udp");
    return knock;
  }

  // Starts brimcore and, when `expect_serving`, waits until its control API answers.
  bool Start(bool expect_serving = true) {
    pid_ = brim::testsupport::StartBrimcore({BRIMCORE_PATH, dir_, grpc_port, diag_port});
    if (pid_ < 0) return false;
    if (!expect_serving) return true;
    grpc::SslCredentialsOptions options{ca_.cert, ui_.key, ui_.cert};
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port),
                                   grpc::SslCredentials(options));
    if (!channel_->WaitForConnected(std::chrono::system_clock::now() + 20s)) return false;
    user_ = ::client::UserService::NewStub(channel_);
    client_ = ::client::ClientService::NewStub(channel_);
    return Serving();
  }

  // Kills the process outright and reaps it, as a crash or the service manager would.
  void Kill() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Waits (bounded) for the process to end; its wait status, or nullopt if it still runs.
  std::optional<int> Exited(std::chrono::milliseconds limit) {
    int status = 0;
    if (!Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
      return std::nullopt;
    }
    pid_ = -1;
    return status;
  }

  static std::unique_ptr<grpc::ClientContext> Call(std::chrono::milliseconds limit = 20s) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + limit);
    return context;
  }

  bool Serving() {
    ::client::UserState state;
    return user_ && user_->GetUserState(Call(5s).get(), Empty(), &state).ok();
  }

  std::optional<::client::UserLoginState> LoginState() {
    ::client::UserState state;
    if (!user_->GetUserState(Call().get(), Empty(), &state).ok()) return std::nullopt;
    return state.loginstate();
  }

  std::string BrowserPolicy() {
    ::client::GlobalBrowserPolicy policy;
    if (!user_->GetGlobalBrowserPolicy(Call().get(), Empty(), &policy).ok()) return "<no reply>";
    return policy.policy();
  }

  bool AwaitLoginState(::client::UserLoginState want, std::chrono::milliseconds limit = 10s) {
    return Eventually([&] { return LoginState() == want; }, limit);
  }

  ::client::BasicResponse SetServer() {
    ::client::ServerAddress request;
    request.set_server("127.0.0.1");
    request.set_port(gateway->udp_port());
    ::client::BasicResponse response;
    EXPECT_TRUE(client_->SetServerAddress(Call().get(), request, &response).ok());
    return response;
  }

  ::client::BasicResponse SecurityAuth() {
    ::client::BasicResponse response;
    EXPECT_TRUE(user_->SecurityAuth(Call().get(), Empty(), &response).ok());
    return response;
  }

  grpc::Status RefreshUserToken(::client::BasicResponse* response,
                                std::chrono::milliseconds limit = 20s) {
    return user_->RefreshUserToken(Call(limit).get(), Empty(), response);
  }

  // Server set, knock and channel, login completed by the gateway.
  void LogIn(const std::string& token, const std::string& refresh = "refresh-faults") {
    for (const auto& secret : {token, refresh}) secrets_.push_back(secret);
    ASSERT_EQ(SetServer().code(), 200);
    ASSERT_EQ(SecurityAuth().code(), 200);
    ::client::SetTokenRequest request;
    request.set_token(token);
    request.set_refreshtoken(refresh);
    ::client::BasicResponse response;
    ASSERT_TRUE(user_->SetUserToken(Call().get(), request, &response).ok());
    ASSERT_EQ(response.code(), 200);
    ASSERT_TRUE(AwaitLoginState(::client::UserLoginState_Login));
  }

  pid_t pid() const { return pid_; }

  std::string Log() const { return ReadText(dir_ + "/log/BrimClientCoreService.log"); }

  static std::string StateLine(std::string_view name) {
    return std::string(kStatePrefix) + std::string(name);
  }

  size_t FramesOf(::protocol::Commands command) const {
    size_t n = 0;
    for (const auto& frame : gateway->Frames()) {
      if (frame.command && frame.command->command() == command) ++n;
    }
    return n;
  }

  std::string dir_;
  std::unique_ptr<brim::gatewaysim::GatewaySim> gateway;
  std::unique_ptr<brim::gatewaysim::PortalSim> portal;
  int grpc_port = 0;
  int diag_port = 0;
  std::vector<std::string> secrets_;

 private:
  brim::testsupport::Pem ca_;
  brim::testsupport::Pem ui_;
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::client::UserService::Stub> user_;
  std::unique_ptr<::client::ClientService::Stub> client_;
};

const std::string kToken = Jwt(R"({"user_name":"lei","exp":4102444800})");

// The gateway drops the channel after login: reconnection, then Reconnected and the token sent
// again; the user stays logged in.
void ChannelDropReconnects(FaultsTest& t) {
  t.LogIn(kToken);
  const size_t notices = t.FramesOf(::protocol::RECONNECT_NOTIFY);
  t.gateway->DropConnections();
  // The channel's watcher sends the notice once it has taken (and logged) Reconnected.
  ASSERT_TRUE(Eventually([&] { return t.FramesOf(::protocol::RECONNECT_NOTIFY) == notices + 1; }));
  const std::string log = t.Log();
  ASSERT_NE(log.find(FaultsTest::StateLine("Reconnected")), std::string::npos) << log;
  EXPECT_NE(log.find("[on conn close]: Tls Tcp connection break down unexpectedly ~"),
            std::string::npos);
  EXPECT_LT(log.find(FaultsTest::StateLine("Reconnecting")),
            log.find(FaultsTest::StateLine("Reconnected")));
  EXPECT_EQ(Count(log, "Tcp reconnect success!"), 1u);
  EXPECT_EQ(t.LoginState(), ::client::UserLoginState_Login);
  EXPECT_EQ(t.gateway->Connections(), 1u);
}

// The gateway is gone for good (no knock answer): give-up without Reconnecting, rules removed,
// Failed, and the user logged out.
void GatewayGoneForGood(FaultsTest& t) {
  t.LogIn(kToken);
  t.gateway->SetAnswerKnock(false);
  t.gateway->SetAcceptConnections(false);
  t.gateway->DropConnections();
  // The logout is the channel watcher's answer to Failed: every line before it is written.
  ASSERT_TRUE(t.AwaitLoginState(::client::UserLoginState_Logout));
  const std::string log = t.Log();
  ASSERT_NE(log.find(FaultsTest::StateLine("Failed")), std::string::npos) << log;
  EXPECT_NE(log.find("windows切网后敲门失败："), std::string::npos);
  EXPECT_NE(log.find("管理通道连接失败 删除windows上nrpt规则"), std::string::npos);
  EXPECT_EQ(log.find(FaultsTest::StateLine("Reconnecting")), std::string::npos);
  EXPECT_NE(log.find("mgmChannel connect failed! logout user!"), std::string::npos);
}

// The knock still answers but no TLS connection is accepted: three attempts, then give-up.
void GatewayRefusesEveryReconnect(FaultsTest& t) {
  t.LogIn(kToken);
  t.gateway->SetAcceptConnections(false);
  t.gateway->DropConnections();
  ASSERT_TRUE(t.AwaitLoginState(::client::UserLoginState_Logout));
  const std::string log = t.Log();
  ASSERT_NE(log.find(FaultsTest::StateLine("Failed")), std::string::npos) << log;
  EXPECT_EQ(Count(log, "Try to reconnect with tcp server, time:"), 3u);
  EXPECT_EQ(Count(log, "Reconnect failed! next reconnect trying will begin in 2s."), 3u);
  EXPECT_LT(log.find(FaultsTest::StateLine("Reconnecting")),
            log.find(FaultsTest::StateLine("Failed")));
  EXPECT_NE(log.find("管理通道连接失败 删除windows上nrpt规则"), std::string::npos);
}

// A peer that accepts TCP and never completes the TLS handshake: the connect fails within its
// deadline, and a gateway that answers again is used at once.
void StalledTlsHandshake(FaultsTest& t) {
  ASSERT_EQ(t.SetServer().code(), 200);
  t.gateway->SetHandshake(false);
  const auto begun = std::chrono::steady_clock::now();
  auto auth = t.SecurityAuth();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(auth.code(), 500);
  EXPECT_EQ(auth.message(), "管理通道建立失败！");
  EXPECT_LT(took, 10s);
  // Logged before the reply; the state's own line comes from its watcher, later.
  EXPECT_NE(t.Log().find("[MgmChannel]: connect tcp server failed."), std::string::npos);
  t.gateway->SetHandshake(true);
  EXPECT_EQ(t.SecurityAuth().code(), 200);
  // Without a login the watcher's handling of Failed is seen outside only in its line. It
  // handles the states in order: once it has answered a later Reconnected with its notice to
  // the gateway, the line is written. (The gateway's side of the handshake may end after the
  // reply: the drop waits for it.)
  ASSERT_TRUE(t.gateway->WaitForConnections(1, 10s));
  t.gateway->DropConnections();
  ASSERT_TRUE(Eventually([&] { return t.FramesOf(::protocol::RECONNECT_NOTIFY) == 1; }, 20s));
  const std::string log = t.Log();
  ASSERT_NE(log.find(FaultsTest::StateLine("Failed")), std::string::npos) << log;
  EXPECT_LT(log.find(FaultsTest::StateLine("Failed")),
            log.find(FaultsTest::StateLine("Reconnected")));
}

// A frame declaring 0xFFFFFFFF bytes: the channel is closed (and reconnected), nothing is
// allocated for it, the user stays logged in.
void ManagementFrameOfLength4GiB(FaultsTest& t) {
  t.LogIn(kToken);
  const long before = RssKib(t.pid());
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(
        t.gateway->PushRaw(std::string("\xff\xff\xff\xff", 4) + std::string(1024, 'x')).ok());
    // The next bad frame only once the new channel has announced the user again: the
    // reconnection the bad frame caused, so its line is written.
    ASSERT_TRUE(Eventually([&] { return t.FramesOf(::protocol::RECONNECT_NOTIFY) == round; }, 10s));
    ASSERT_EQ(
        Count(t.Log(), "[pack server data]: msg length 4294967295 exceeds the receive buffer"),
        round);
  }
  const long after = RssKib(t.pid());
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB then " << after << " KiB";
  EXPECT_EQ(t.LoginState(), ::client::UserLoginState_Login);
}

// Knock replies that are garbage, truncated or as large as a datagram can be: the knock fails,
// nothing else changes, and a sound reply works afterwards.
void BadKnockReplies(FaultsTest& t) {
  ASSERT_EQ(t.SetServer().code(), 200);
  auto sound = t.KnockReply();
  sound.set_tcpport(std::to_string(t.gateway->tls_port()));
  const std::string whole = brim::gatewaysim::GatewaySim::Unit(::protocol::CLIENT_SPA_RESP, sound);
  const std::pair<const char*, std::string> replies[] = {
      {"garbage", "\x01\x02 not a message \xff\xfe"},
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"largest datagram", std::string(65507, '\x7f')},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : replies) {
    SCOPED_TRACE(name);
    t.gateway->SetKnockRawReply(bytes);
    auto auth = t.SecurityAuth();
    EXPECT_EQ(auth.code(), 500);
    EXPECT_EQ(auth.message(), "安全认证失败！");
    EXPECT_TRUE(t.Serving());
  }
  EXPECT_EQ(Count(t.Log(), "Security auth failed!"), std::size(replies));
  EXPECT_EQ(t.gateway->Accepted(), 0u);
  t.gateway->SetKnockReply(t.KnockReply());
  EXPECT_EQ(t.SecurityAuth().code(), 200);
}

// The portal answers 500, garbage, half a body, or hangs: the refresh fails and the user stays
// logged in.
void PortalFaults(FaultsTest& t) {
  t.LogIn(Jwt(R"({"user_name":"lei","exp":)" + std::to_string(Now() + 60) + "}"));
  struct Case {
    const char* name;
    brim::gatewaysim::PortalReply reply;
    const char* logged;
  };
  const Case cases[] = {
      {"500 with an error body",
       {.status = 500, .body = R"({"code":500,"msg":"down"})"},
       "[scheduler]: Refresh user token error! Http resp code invalid code -> 500 msg -> down"},
      {"garbage",
       {.status = 200, .body = "<html>not json"},
       "[scheduler]: Refresh user token error! Http resp json unmarshal error -> "},
      {"half a body",
       {.status = 200, .body = R"({"code":200,"data":{"token":"x"}})", .truncate_body = true},
       "[scheduler]: Refresh user token error! refresh token api read response error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.portal->SetRefreshReply(c.reply);
    ::client::BasicResponse response;
    ASSERT_TRUE(t.RefreshUserToken(&response).ok());
    EXPECT_EQ(response.code(), 502);
    EXPECT_EQ(response.message(), "刷新token失败！");
    EXPECT_NE(t.Log().find(c.logged), std::string::npos);
    EXPECT_EQ(t.LoginState(), ::client::UserLoginState_Login);
  }
  EXPECT_NE(t.Log().find(" user token refresh failed"), std::string::npos);
  // A portal that never answers is given up at the service's own (scaled) deadline.
  t.portal->SetRefreshReply({.hang = true});
  ::client::BasicResponse response;
  ASSERT_TRUE(t.RefreshUserToken(&response).ok());
  EXPECT_EQ(response.code(), 502);
  EXPECT_NE(t.Log().find("[scheduler]: Refresh user token error! refresh token api request error!"),
            std::string::npos);
  EXPECT_TRUE(t.Serving());
  EXPECT_EQ(t.LoginState(), ::client::UserLoginState_Login);
  t.portal->SetRefreshReply({.status = 500, .body = R"({"code":500,"msg":"down"})"});
}

// A gateway that sends a bad frame after every connect: each new channel is closed again.
// Observed for a frame sent at once (before the client re-announces the user) and one sent a
// little later; the loop ends at the latest when the gateway behaves.
void BadFrameAfterEveryConnect(FaultsTest& t) {
  constexpr auto kLogin = ::client::UserLoginState_Login;
  constexpr auto kLogout = ::client::UserLoginState_Logout;
  for (const auto after : {100ms, 0ms}) {
    SCOPED_TRACE(after.count());
    if (t.LoginState() != kLogin) t.LogIn(kToken);
    const size_t accepted = t.gateway->Accepted();
    const size_t knocks = t.gateway->Knocks().size();
    const size_t logouts =
        Count(t.Log(), "Error occured while confirm user identity with ztna gateway");
    t.gateway->SetGreeting(std::string("\xff\xff\xff\xff", 4), after);
    t.gateway->DropConnections();
    // The reconnected channel gets the bad frame and is closed again: a second reconnection
    // follows, unless the user was logged out on the way.
    ASSERT_TRUE(Eventually(
        [&] { return t.gateway->Accepted() - accepted >= 2 || t.LoginState() != kLogin; }, 20s));
    const size_t loops = t.gateway->Accepted() - accepted;
    const auto state = t.LoginState();
    std::printf(
        "[ observed ] bad frame %lld ms after every connect: %zu reconnections, %zu knocks, "
        "user %s, %zu forced logouts\n",
        static_cast<long long>(after.count()), loops, t.gateway->Knocks().size() - knocks,
        state == kLogin ? "still logged in" : "logged out",
        Count(t.Log(), "Error occured while confirm user identity with ztna gateway") - logouts);
    ::testing::Test::RecordProperty("reconnections_seen_after_" + std::to_string(after.count()),
                                    static_cast<int>(loops));
    EXPECT_GE(loops, 1u);
    t.gateway->SetGreeting(std::nullopt);
    // Every connection counted so far got the bad frame; none counted later does. Once the
    // gateway behaves the loop ends: the user is logged out with no channel left, or stays
    // logged in on a single channel made since, which nothing closes.
    const size_t behaving_from = t.gateway->Accepted();
    ASSERT_TRUE(Eventually(
        [&] {
          const auto login = t.LoginState();
          const size_t open = t.gateway->Connections();
          return (login == kLogout && open == 0) ||
                 (login == kLogin && open == 1 && t.gateway->Accepted() > behaving_from);
        },
        20s));
    EXPECT_LE(t.gateway->Connections(), 1u);
    if (t.LoginState() == kLogin) {
      // The channel left carries a push, and is still the same one after it.
      const size_t settled = t.gateway->Accepted();
      ::protocol::BrowserPolicyUpdate update;
      update.set_datamessage("settled after " + std::to_string(after.count()));
      ASSERT_TRUE(t.gateway->Push(::protocol::BROWSER_POLICY_UPDATE, update).ok());
      EXPECT_TRUE(Eventually([&] { return t.BrowserPolicy() == update.datamessage(); }));
      EXPECT_EQ(t.gateway->Accepted(), settled);
      EXPECT_EQ(t.gateway->Connections(), 1u);
    }
    EXPECT_TRUE(t.Serving());
  }
}

// The control API port is taken: the process ends with exit code 2 and says why.
void GrpcPortBusy(FaultsTest& t) {
  Port busy(true);
  t.grpc_port = busy.port;
  ASSERT_TRUE(t.Start(/*expect_serving=*/false));
  const auto status = t.Exited(20s);
  ASSERT_TRUE(status) << "brimcore still runs with its port taken";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_NE(t.Log().find("grpc listen error : "), std::string::npos);
}

// The diagnostics port is taken: logged, and the service runs.
void DiagnosticsPortBusy(FaultsTest& t) {
  Port busy(true);
  t.diag_port = busy.port;
  // The listener is tried before the control API serves: once it serves, the line is there.
  ASSERT_TRUE(t.Start());
  EXPECT_NE(
      t.Log().find("diagnostics listen error : cannot bind 127.0.0.1:" + std::to_string(busy.port)),
      std::string::npos);
  EXPECT_EQ(t.SetServer().code(), 200);
  EXPECT_EQ(t.SecurityAuth().code(), 200);
}

// No log can be written (the log folder's place is taken by a file; root ignores modes): the
// service still serves a whole login.
void LogFolderUnwritable(FaultsTest& t) {
  brim::testsupport::WriteText(t.dir_ + "/log", "not a folder");
  ASSERT_TRUE(t.Start());
  t.LogIn(kToken);
  EXPECT_EQ(ReadText(t.dir_ + "/log"), "not a folder");
}

// kill -9 while logged in: a new process on the same ports and folder starts and logs in.
void KillWhileLoggedIn(FaultsTest& t) {
  t.LogIn(kToken);
  const size_t logins = t.FramesOf(::protocol::AUTH_TOKEN);
  t.Kill();
  ASSERT_TRUE(Eventually([&] { return t.gateway->Connections() == 0; }));
  ASSERT_TRUE(t.Start());
  EXPECT_EQ(t.LoginState(), ::client::UserLoginState_Logout);
  t.LogIn(kToken);
  EXPECT_EQ(t.FramesOf(::protocol::AUTH_TOKEN), logins + 1);
}

const Row kRows[] = {
    {"ChannelDropReconnects", ChannelDropReconnects},
    {"GatewayGoneForGood", GatewayGoneForGood},
    {"GatewayRefusesEveryReconnect", GatewayRefusesEveryReconnect},
    {"StalledTlsHandshake", StalledTlsHandshake},
    {"ManagementFrameOfLength4GiB", ManagementFrameOfLength4GiB},
    {"BadKnockReplies", BadKnockReplies},
    {"PortalFaults", PortalFaults},
    {"BadFrameAfterEveryConnect", BadFrameAfterEveryConnect},
    {"GrpcPortBusy", GrpcPortBusy, false},
    {"DiagnosticsPortBusy", DiagnosticsPortBusy, false},
    {"LogFolderUnwritable", LogFolderUnwritable, false},
    {"KillWhileLoggedIn", KillWhileLoggedIn},
};

TEST_P(FaultsTest, EndsInTheDescribedState) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Rows, FaultsTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
