// What one hostile client can make the control API hold: sockets that never finish the TLS
// handshake are closed at the deadline, and an oversized request is refused without harming
// the server. Real server, real mutual TLS, raw sockets on 127.0.0.1.
#include "daemon/service/client/server_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/logger/logger.h"
#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/client/grpc_server.h"
#include "daemon/service/state/state.h"
#include "tests/support/test_pki.h"

namespace brim::client {
namespace {

using namespace std::chrono_literals;
using testsupport::CertSpec;
using testsupport::Pem;

// Runs a real mutual-TLS server on loopback and checks two limits: how long a connection may go
// without a finished handshake, and how large a request may be. The fixture writes a fresh CA and
// server certificate to a temporary folder, which Start hands to the server. Raw sockets from
// ConnectRaw then act as stalled peers, while gRPC channels holding the client certificate act as
// the well-behaved one. The handshake timeout is read from an environment variable, so the test
// that shortens it sets it before Start. ConnectRaw gives a descriptor the caller must close, or
// -1.
int ConnectRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has closed (end of stream or reset) within `limit`; whatever the server
// sends first (an alert) is read past.
bool ClosedByPeer(int fd, std::chrono::milliseconds limit) {
  // Fixed once, so a peer that keeps sending data cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The wait is at least 1 ms: in the last millisecond the count rounds down to 0, and a
    // negative value would make poll block without end. A timeout or a failed poll goes back to
    // the loop condition.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  }
  return false;
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("brim-limits");
    ca_ = testsupport::MakeCa("limits ca");
    Pem server = testsupport::IssueCert(ca_, CertSpec{"127.0.0.1", {"localhost"}, {"127.0.0.1"}});
    client_ = testsupport::IssueCert(ca_, CertSpec{"limits client", {}, {}, false, true});
    testsupport::WriteText(dir_ + "/ca.pem", ca_.cert);
    testsupport::WriteText(dir_ + "/server.pem", server.cert);
    testsupport::WriteText(dir_ + "/server.key", server.key);
    logger::ResetLoggerFile(dir_ + "/log/core.log", {});
  }
  void TearDown() override {
    ::unsetenv("BRIM_HANDSHAKE_TIMEOUT_MS");
    // There is no server if a test never called Start or the start failed. The server stops and
    // the logger leaves core.log before the folder holding their files is removed.
    if (server_) server_->Shutdown();
    server_.reset();
    logger::ResetToStderr();
    std::filesystem::remove_all(dir_);
  }

  void Start() {
    ServerConfig config;
    config.cert_dir = dir_;
    // Port 0 lets the system pick a free port; the tests read the real one from Port().
    config.port = 0;
    auto started = StartGrpcServer(config);
    // A fatal assertion leaves this helper but not the test that called it, so callers check
    // server_ themselves right after Start.
    ASSERT_TRUE(started.ok()) << (started ? "" : started.message());
    server_ = std::move(*started);
  }

  std::shared_ptr<grpc::Channel> NewChannel() const {
    grpc::SslCredentialsOptions options{ca_.cert, client_.key, client_.cert};
    grpc::ChannelArguments args;
    // Without its own pool, a channel to the same target could reuse another channel's connection,
    // and no new handshake would be tested.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->Port()),
                                     grpc::SslCredentials(options), args);
  }

  static grpc::Status GetUserState(const std::shared_ptr<grpc::Channel>& channel) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    ::client::UserState reply;
    return ::client::UserService::NewStub(channel)->GetUserState(&context, {}, &reply);
  }

  // The size counts the message text alone; the encoded request is a few bytes larger.
  static grpc::Status ReportLog(const std::shared_ptr<grpc::Channel>& channel, size_t bytes) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    ::client::LogMsg request;
    request.set_message(std::string(bytes, 'x'));
    ::client::BasicResponse reply;
    return ::client::ClientService::NewStub(channel)->ReportLogMsg(&context, request, &reply);
  }

  std::string dir_;
  Pem ca_;
  Pem client_;
  std::unique_ptr<RunningServer> server_;
};

// The whole text must be a positive number that fits an int: "250" gives 250, while "12x" is not
// read as 12 and 99999999999 does not wrap around; both give 10000.
TEST(HandshakeTimeoutSetting, ReadsPositiveMillisecondsElseDefault) {
  struct Case {
    const char* text;
    int want;
  };
  for (const Case& c : {Case{nullptr, 10000}, Case{"", 10000}, Case{"250", 250}, Case{"0", 10000},
                        Case{"-5", 10000}, Case{"12x", 10000}, Case{"99999999999", 10000}}) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    if (c.text == nullptr) {
      ::unsetenv("BRIM_HANDSHAKE_TIMEOUT_MS");
    } else {
      ::setenv("BRIM_HANDSHAKE_TIMEOUT_MS", c.text, 1);
    }
    EXPECT_EQ(HandshakeTimeoutMs(), c.want);
  }
  ::unsetenv("BRIM_HANDSHAKE_TIMEOUT_MS");
}

TEST_F(ServerLimitsTest, ConnectionsThatNeverFinishTheHandshakeAreClosedAtTheDeadline) {
  ::setenv("BRIM_HANDSHAKE_TIMEOUT_MS", "300", 1);
  Start();
  ASSERT_TRUE(server_);
  struct Case {
    const char* name;
    // A std::string built with an explicit length, since the partial record has a zero byte that
    // would end a C string after four bytes.
    std::string sent;
  };
  // A silent socket, and one that starts a ClientHello record and stalls.
  const std::vector<Case> cases = {
      {"silent", ""}, {"partial ClientHello", std::string("\x16\x03\x01\x02\x00\x01", 6)}};
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    // Even indexes stay silent and odd ones send the partial record, 20 sockets of each.
    const Case& c = cases[static_cast<size_t>(i) % cases.size()];
    int fd = ConnectRaw(server_->Port());
    ASSERT_GE(fd, 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    }
    fds.push_back(fd);
  }
  // A finished handshake is not subject to the deadline.
  auto good = NewChannel();
  // Called before waiting on the stalled sockets, so they must not keep a real client from being
  // served.
  ASSERT_TRUE(GetUserState(good).ok());

  for (size_t i = 0; i < fds.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i % cases.size()].name) + " #" + std::to_string(i));
    // The 5 s are an upper bound for a slow machine, far above the 300 ms set here.
    EXPECT_TRUE(ClosedByPeer(fds[i], 5s)) << "the server kept a connection without a handshake";
    ::close(fds[i]);
  }
  // Asked with false, so the channel does not try to connect, and before the next call, which
  // could quietly reconnect. Ready here means the connection has outlived the deadline.
  EXPECT_EQ(good->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(GetUserState(good).ok());
}

TEST_F(ServerLimitsTest, DefaultDeadlineLeavesASlowHandshakeTimeToFinish) {
  Start();
  ASSERT_TRUE(server_);
  int fd = ConnectRaw(server_->Port());
  ASSERT_GE(fd, 0);
  // With the variable unset the deadline is 10000 ms, so a socket silent for 700 ms must still be
  // open.
  EXPECT_FALSE(ClosedByPeer(fd, 700ms));
  ::close(fd);
}

TEST_F(ServerLimitsTest, OversizedRequestIsRefusedAndTheServerKeepsServing) {
  Start();
  ASSERT_TRUE(server_);
  auto channel = NewChannel();
  // The log record fits under the limit with its framing; one byte over is refused.
  EXPECT_TRUE(ReportLog(channel, kMaxReceiveMessageBytes / 2).ok());
  // The text alone already exceeds the limit by one byte, then by a factor of eight.
  for (size_t bytes : {static_cast<size_t>(kMaxReceiveMessageBytes) + 1,
                       static_cast<size_t>(kMaxReceiveMessageBytes) * 8}) {
    SCOPED_TRACE(bytes);
    auto status = ReportLog(channel, bytes);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  }
  // The old channel must still work after the refusals, and a new one must still get through its
  // handshake.
  EXPECT_TRUE(GetUserState(channel).ok());
  EXPECT_TRUE(GetUserState(NewChannel()).ok());
}

}  // namespace
}  // namespace brim::client
