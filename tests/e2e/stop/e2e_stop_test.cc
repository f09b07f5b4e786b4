// The stop end to end: the real brimcore process, its waits as in service (no time scale), is
// sent SIGTERM while a call or the forced logout waits on a peer that never answers; the process
// must be gone within the stop's budget. A second brimcore on the same host root is refused while
// the first runs.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protocol/client/client.grpc.pb.h"
#include "tests/support/brimcore_process.h"
#include "tests/support/eventually.h"
#include "tests/support/test_pki.h"
#include "tests/support/tokens.h"
#include "tools/gatewaysim/gateway_sim.h"

namespace {

namespace fs = std::filesystem;
using google::protobuf::Empty;
using namespace std::chrono_literals;
using brim::testsupport::Eventually;
using brim::testsupport::FreePort;

// The process ends within 5 s of the stop request; the rest is this machine's slack (a loaded
// machine, the test's own polling).
constexpr auto kStopBudget = 5s;
constexpr auto kSlack = 2s;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A TCP listener on 127.0.0.1 that accepts and then never says a word: a silent portal.
class SilentPeer {
 public:
  SilentPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() {
    for (int fd : accepted_) close(fd);
    close(listener_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }

  // Waits (bounded) for a connection and keeps it open, unanswered.
  bool AwaitConnection(std::chrono::milliseconds limit) {
    pollfd wanted{listener_, POLLIN, 0};
    if (poll(&wanted, 1, static_cast<int>(limit.count())) != 1) return false;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    accepted_.push_back(fd);
    return true;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// Processes whose command line names `text` (a test folder).
std::vector<pid_t> ProcessesNaming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadText(entry.path() / "cmdline").find(text) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// One brimcore process and the control API client of the UI.
struct Service {
  pid_t pid = -1;
  int grpc_port = 0;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::client::UserService::Stub> user;
  std::unique_ptr<::client::ClientService::Stub> client;

  ~Service() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The wait status once the process has ended within `limit`; nullopt while it still runs.
  std::optional<int> Exited(std::chrono::milliseconds limit) {
    int status = 0;
    if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      return std::nullopt;
    }
    pid = -1;
    return status;
  }
};

std::unique_ptr<grpc::ClientContext> Call(std::chrono::milliseconds limit = 60s) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + limit);
  return context;
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brim::testsupport::MakeTempDir("e2e_stop");
    ca_ = brim::testsupport::MakeCa("Stop CA");
    auto local = brim::testsupport::IssueCert(ca_, {"127.0.0.1", {}, {"127.0.0.1"}, true, false});
    ui_ = brim::testsupport::IssueCert(ca_, {"ui", {}, {}, false, true});
    brim::testsupport::WriteText(dir_ + "/certs/ca.pem", ca_.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.pem", local.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.key", local.key);
    gateway_ = std::make_unique<brim::gatewaysim::GatewaySim>(
        brim::gatewaysim::Options{.cert_pem = local.cert, .key_pem = local.key});
    ASSERT_TRUE(gateway_->Start().ok());
    ::protocol::AuthorizationResponse knock;
    knock.set_portal("https://127.0.0.1:" + std::to_string(portal_.port()) + "/login");
    knock.set_vpnservertunnelproto("udp");
    gateway_->SetKnockReply(knock);
  }

  void TearDown() override {
    // The watchdog scripts end once their service has; nothing of this folder runs on.
    EXPECT_TRUE(Eventually([&] { return ProcessesNaming(dir_).empty(); }, 10s));
    for (const pid_t pid : ProcessesNaming(dir_)) kill(pid, SIGKILL);
    gateway_->Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts `program` on this test's host root and waits until its control API answers.
  void Start(Service& service, const std::string& program = BRIMCORE_PATH,
             const std::string& tools_path = "") {
    service.grpc_port = FreePort();
    service.pid = brim::testsupport::StartBrimcore({.program = program,
                                                    .dir = dir_,
                                                    .grpc_port = service.grpc_port,
                                                    .diag_port = FreePort(),
                                                    .time_scale = "1",
                                                    .tools_path = tools_path});
    ASSERT_GT(service.pid, 0);
    grpc::SslCredentialsOptions options{ca_.cert, ui_.key, ui_.cert};
    service.channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(service.grpc_port),
                                          grpc::SslCredentials(options));
    ASSERT_TRUE(service.channel->WaitForConnected(std::chrono::system_clock::now() + 20s));
    service.user = ::client::UserService::NewStub(service.channel);
    service.client = ::client::ClientService::NewStub(service.channel);
  }

  void SetServer(Service& service) {
    ::client::ServerAddress request;
    request.set_server("127.0.0.1");
    request.set_port(gateway_->udp_port());
    ::client::BasicResponse response;
    ASSERT_TRUE(service.client->SetServerAddress(Call().get(), request, &response).ok());
    ASSERT_EQ(response.code(), 200);
  }

  // Knock, channel and a login the gateway completes.
  void LogIn(Service& service, const std::string& token) {
    SetServer(service);
    ::client::BasicResponse response;
    ASSERT_TRUE(service.user->SecurityAuth(Call().get(), Empty(), &response).ok());
    ASSERT_EQ(response.code(), 200) << response.message();
    ::client::SetTokenRequest request;
    request.set_token(token);
    request.set_refreshtoken("refresh-stop");
    ASSERT_TRUE(service.user->SetUserToken(Call().get(), request, &response).ok());
    ASSERT_EQ(response.code(), 200) << response.message();
    ASSERT_TRUE(Eventually(
        [&] {
          ::client::UserState state;
          return service.user->GetUserState(Call(5s).get(), Empty(), &state).ok() &&
                 state.loginstate() == ::client::UserLoginState_Login;
        },
        10s));
  }

  // SIGTERM, then the time until the process has ended (waited for, up to a minute, so a stop
  // that overruns is measured too). Expects a clean exit.
  std::chrono::milliseconds StopAndTime(Service& service, const char* what) {
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(service.pid, SIGTERM), 0);
    const auto status = service.Exited(60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::printf("[ measured ] %s: the process ended %lld ms after SIGTERM\n", what,
                static_cast<long long>(took.count()));
    ::testing::Test::RecordProperty("stop_ms", static_cast<int>(took.count()));
    EXPECT_TRUE(status.has_value()) << "still running a minute after the stop request";
    if (status) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    // The tunnel executable is ended on every stop, also one that runs out of time.
    EXPECT_NE(Log().find("Stopping windows ovpn tunnel process."), std::string::npos);
    return took;
  }

  std::string Log() const { return ReadText(dir_ + "/log/BrimClientCoreService.log"); }

  std::string dir_;
  SilentPeer portal_;
  std::unique_ptr<brim::gatewaysim::GatewaySim> gateway_;
  brim::testsupport::Pem ca_;
  brim::testsupport::Pem ui_;
};

// A call left waiting in the background; joined (its answer ignored) once the process is gone.
class PendingCall {
 public:
  explicit PendingCall(std::function<void()> call) : thread_(std::move(call)) {}
  ~PendingCall() { thread_.join(); }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

 private:
  std::thread thread_;
};

TEST_F(StopTest, AKnockToASilentGatewayDoesNotHoldTheStop) {
  Service service;
  ASSERT_NO_FATAL_FAILURE(Start(service));
  ASSERT_NO_FATAL_FAILURE(SetServer(service));
  gateway_->SetAnswerKnock(false);
  PendingCall knock([&] {
    ::client::BasicResponse response;
    (void)service.user->SecurityAuth(Call().get(), Empty(), &response);
  });
  // The knock's datagram has reached the gateway: SecurityAuth now waits for its 12 s reply.
  ASSERT_TRUE(gateway_->WaitForKnocks(1, 10s));
  EXPECT_LT(StopAndTime(service, "knock in flight"), kStopBudget + kSlack);
}

TEST_F(StopTest, ARefreshAgainstASilentPortalDoesNotHoldTheStop) {
  Service service;
  ASSERT_NO_FATAL_FAILURE(Start(service));
  // Close to its expiry, so the refresh goes to the portal.
  const auto soon = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch() + 60s)
                        .count();
  ASSERT_NO_FATAL_FAILURE(LogIn(
      service,
      brim::testsupport::UnsignedJwt(R"({"user_name":"lei","exp":)" + std::to_string(soon) + "}")));
  PendingCall refresh([&] {
    ::client::BasicResponse response;
    (void)service.user->RefreshUserToken(Call().get(), Empty(), &response);
  });
  ASSERT_TRUE(portal_.AwaitConnection(10s));
  EXPECT_LT(StopAndTime(service, "refresh against a silent portal"), kStopBudget + kSlack);
}

TEST_F(StopTest, AForcedLogoutStuckOnASilentPortalDoesNotHoldTheStop) {
  // The browser flavour's forced logout begins with the portal's logout.
  Service service;
  ASSERT_NO_FATAL_FAILURE(Start(service, BRIMCORE_BROWSER_PATH));
  ASSERT_NO_FATAL_FAILURE(
      LogIn(service, brim::testsupport::UnsignedJwt(R"({"user_name":"lei","exp":4102444800})")));
  ::client::BasicResponse response;
  ASSERT_TRUE(service.user->Logout(Call().get(), Empty(), &response).ok());
  ASSERT_EQ(response.code(), 200);
  // The forced logout now waits on the portal, which never answers.
  ASSERT_TRUE(portal_.AwaitConnection(10s));
  EXPECT_LT(StopAndTime(service, "forced logout stuck on the portal"), kStopBudget + kSlack);
}

// Even the tunnel's stop hangs (a taskkill that never ends): the last resort ends the process
// once the stop's time is nearly spent, with the log flushed.
TEST_F(StopTest, AStopThatOverrunsEndsTheProcessByTheLastResort) {
  const std::string tools = dir_ + "/tools";
  fs::create_directories(tools);
  brim::testsupport::WriteText(tools + "/taskkill", "#!/bin/sh\nwhile :; do sleep 0.1; done\n");
  fs::permissions(tools + "/taskkill", fs::perms::owner_all);
  Service service;
  ASSERT_NO_FATAL_FAILURE(Start(service, BRIMCORE_PATH, tools));
  EXPECT_LT(StopAndTime(service, "tunnel stop that hangs"), kStopBudget + kSlack);
  const std::string log = Log();
  EXPECT_NE(log.find("[ERRO] The service's stop did not end in time: the process ends now."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERRO] The tunnel's stop has not returned: the watchdog script ends the "
                     "tunnel executable."),
            std::string::npos);
  // The stand-ins (and the watchdog script waiting on one) are this test's to end.
  for (const pid_t pid : ProcessesNaming(dir_)) kill(pid, SIGKILL);
}

TEST_F(StopTest, ASecondInstanceOnTheSameHostIsRefusedWhileTheFirstRuns) {
  Service first;
  ASSERT_NO_FATAL_FAILURE(Start(first));
  const std::string first_log = Log();
  // The first instance's watchdog waits for the first instance.
  const std::string watchdog = dir_ + "/host/tmp/BrimServiceDaemon.bat";
  const std::string first_pid = "\npid=" + std::to_string(first.pid) + "\n";
  ASSERT_TRUE(Eventually([&] { return ReadText(watchdog).find(first_pid) != std::string::npos; }));

  // Its own ports, the same host root: refused before it starts anything.
  Service second;
  second.grpc_port = FreePort();
  second.pid = brim::testsupport::StartBrimcore({.program = BRIMCORE_PATH,
                                                 .dir = dir_,
                                                 .grpc_port = second.grpc_port,
                                                 .diag_port = FreePort(),
                                                 .time_scale = "1",
                                                 .tools_path = ""});
  ASSERT_GT(second.pid, 0);
  const auto status = second.Exited(20s);
  ASSERT_TRUE(status.has_value()) << "the second instance runs beside the first";
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  const std::string log = Log();
  EXPECT_NE(log.find("Another BrimClientCoreService is running on this host", first_log.size()),
            std::string::npos)
      << log.substr(first_log.size());
  EXPECT_EQ(log.find("grpc service is running on : 127.0.0.1:" + std::to_string(second.grpc_port)),
            std::string::npos)
      << "the second instance served";
  EXPECT_NE(ReadText(watchdog).find(first_pid), std::string::npos)
      << "the second instance wrote a watchdog script of its own";

  // The first is untouched; once it has ended, a new instance starts.
  ::client::UserState state;
  EXPECT_TRUE(first.user->GetUserState(Call(5s).get(), Empty(), &state).ok());
  StopAndTime(first, "idle service");
  Service third;
  ASSERT_NO_FATAL_FAILURE(Start(third));
  EXPECT_TRUE(third.user->GetUserState(Call(5s).get(), Empty(), &state).ok());
  StopAndTime(third, "idle service");
}

}  // namespace
