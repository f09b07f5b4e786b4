// The control API server over real mutual TLS on 127.0.0.1. Built once per flavour.
#include "daemon/service/client/grpc_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/generic/generic_stub.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "daemon/constant/constant.h"
#include "daemon/logger/logger.h"
#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/client/diagnostics.h"
#include "daemon/service/client/heap_profile.h"
#include "daemon/service/client/web_token.h"
#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "tests/support/test_pki.h"

namespace brim::client {
namespace {

using testsupport::CertSpec;
using testsupport::Pem;

// A file that cannot be opened gives an empty string, not an error, so a missing log shows up as a
// failed search in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind() lets the kernel pick a free port; getsockname()
  // then tells which one it picked.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is already closed here, so the number is only a good guess: another process may
  // take the port before the caller binds it.
  return ntohs(addr.sin_port);
}

// Gives each test its own directory with a CA and a server key pair, its own log file and its own
// call records. The server is not started in SetUp, so a test can first damage a file or change
// state and then call Start().
class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("brim-grpc");
    ca_ = testsupport::MakeCa("control api ca");
    server_ = testsupport::IssueCert(ca_, CertSpec{"127.0.0.1", {"localhost"}, {"127.0.0.1"}});
    // Issued by the same CA as the server's certificate, so one CA serves both directions: the
    // server checks clients against ca.pem, and Channel() checks the server against ca_.cert.
    client_ = testsupport::IssueCert(ca_, CertSpec{"brimctl", {}, {}, false, true});
    testsupport::WriteText(dir_ + "/ca.pem", ca_.cert);
    testsupport::WriteText(dir_ + "/server.pem", server_.cert);
    testsupport::WriteText(dir_ + "/server.key", server_.key);
    log_path_ = dir_ + "/log/core.log";
    // The log goes to a file in the test's own directory, so Log() holds only what this test
    // caused, from debug level up.
    logger::ResetLoggerFile(log_path_, {});
    logger::SetLevel(logger::Level::kDebug);
  }
  void TearDown() override {
    // The logger leaves the file before the directory that holds it is removed.
    logger::ResetToStderr();
    std::filesystem::remove_all(dir_);
  }

  // Port 0 lets the system choose, and callers read the result from Port(). A failed start is
  // reported here and returned as null, so each caller still needs its ASSERT_TRUE before using
  // the server.
  std::unique_ptr<RunningServer> Start(int port = 0) {
    auto server = StartGrpcServer(
        {.cert_dir = dir_, .host = "127.0.0.1", .port = port, .records = &records_});
    EXPECT_TRUE(server.ok()) << (server ? "" : server.message());
    return server ? std::move(*server) : nullptr;
  }

  // A null identity offers no client certificate; the server is still verified against ca_.
  // Creating the channel does not connect yet: the handshake runs with the first call, so a
  // refused one appears as that call's status and not here.
  std::shared_ptr<grpc::Channel> Channel(const std::string& address, const Pem* identity) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = ca_.cert;
    if (identity != nullptr) {
      options.pem_private_key = identity->key;
      options.pem_cert_chain = identity->cert;
    }
    return grpc::CreateChannel(address, grpc::SslCredentials(options));
  }

  grpc::Status GetServerAddress(const std::shared_ptr<grpc::Channel>& channel,
                                ::client::ServerAddress* reply) {
    auto stub = ::client::ClientService::NewStub(channel);
    grpc::ClientContext context;
    // An upper bound, not the expected wait: calls are not wait-for-ready by default, so a failed
    // connection ends them with UNAVAILABLE instead of holding them until the deadline.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    google::protobuf::Empty empty;
    return stub->GetServerAddress(&context, empty, reply);
  }

  std::string Log() { return ReadAll(log_path_); }

  std::string dir_;
  std::string log_path_;
  // Signs both server_ and client_. The client's pair is never written to dir_; it reaches gRPC
  // only through Channel().
  Pem ca_;
  Pem server_;
  Pem client_;
  Diagnostics records_;  // of the servers the tests start
};

TEST_F(GrpcServerTest, CaIssuedClientCallsAndCallIsRecorded) {
  // The handler answers from this process-wide state, so these two values are exactly what the
  // reply must carry.
  state::ServerAddress.Set("gw.example.test");
  state::ServerPort.Set(4433);
  auto server = Start();
  ASSERT_TRUE(server);
  ::client::ServerAddress reply;
  auto status =
      GetServerAddress(Channel("127.0.0.1:" + std::to_string(server->Port()), &client_), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.server(), "gw.example.test");
  EXPECT_EQ(reply.port(), 4433);

  auto calls = records_.Calls();
  ASSERT_FALSE(calls.empty());
  // Records are kept oldest first, so back() is the latest call.
  EXPECT_EQ(calls.back().method, "/client.ClientService/GetServerAddress");
  EXPECT_EQ(calls.back().status_code, 0);
  EXPECT_NE(calls.back().peer.find("127.0.0.1"), std::string::npos);
  server->Shutdown();
}

TEST_F(GrpcServerTest, ClientsWithoutAcceptedCertificateFailTheHandshake) {
  // Without this, gRPC's own messages would not reach the file that the last check reads for
  // "[grpc]" lines.
  RouteGrpcLogToServiceLog();
  auto server = Start();
  ASSERT_TRUE(server);
  auto address = "127.0.0.1:" + std::to_string(server->Port());
  // The stranger's certificate has the same form as client_'s but another issuer, so what gets it
  // refused is the CA that signed it.
  auto other_ca = testsupport::MakeCa("other ca");
  auto stranger = testsupport::IssueCert(other_ca, CertSpec{"stranger", {}, {}, false, true});
  struct Case {
    const char* name;
    const Pem* identity;
  } cases[] = {{"no client certificate", nullptr}, {"certificate of another CA", &stranger}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::client::ServerAddress reply;
    auto status = GetServerAddress(Channel(address, c.identity), &reply);
    // A refused handshake carries no RPC, so the server cannot send a status: UNAVAILABLE is the
    // client library's own report of the failed connection.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  }
  EXPECT_TRUE(records_.Calls().empty()) << "no handler may run";
  server->Shutdown();
  // The server's own account of the refusals lands in the service log, at error level.
  logger::Sync();
  EXPECT_NE(Log().find("[ERRO] [grpc] "), std::string::npos) << Log();
}

TEST_F(GrpcServerTest, ListensOnLoopbackAddressOnly) {
  auto server = Start();
  ASSERT_TRUE(server);
  ::client::ServerAddress reply;
  auto status =
      GetServerAddress(Channel("127.0.0.2:" + std::to_string(server->Port()), &client_), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  server->Shutdown();
}

TEST_F(GrpcServerTest, GrpcPortIsHonouredAndLogged) {
  // The usual test port, unless something on this machine holds it.
  int port = 20000;
  {
    // Tries the port with a plain bind in a scope of its own. The socket must be closed again
    // before Start(), or the probe itself would hold the port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(20000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) port = FreePort();
    ::close(fd);
  }
  auto server = Start(port);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Port(), port);
  EXPECT_NE(
      Log().find("[INFO] grpc service is running on : 127.0.0.1:" + std::to_string(port) + "\n"),
      std::string::npos)
      << Log();
  ::client::ServerAddress reply;
  EXPECT_TRUE(
      GetServerAddress(Channel("127.0.0.1:" + std::to_string(port), &client_), &reply).ok());

  // A second server cannot have the same port: logged, and an error for the caller.
  auto second = StartGrpcServer({dir_, "127.0.0.1", port});
  // The first server is still running, so the bind conflict is a real one. The caller gets the
  // error as a value and the process goes on.
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.message().find("grpc listen error : "), std::string::npos);
  EXPECT_NE(Log().find("[ERRO] grpc listen error : listen tcp 127.0.0.1:" + std::to_string(port) +
                       ": bind: Address already in use\n"),
            std::string::npos)
      << Log();
  server->Shutdown();
}

TEST_F(GrpcServerTest, ListenErrorGivesTheReasonThePlatformReports) {
  auto server = Start();
  ASSERT_TRUE(server);
  // This server was started on the real host before the fake is installed, so it really holds the
  // port and leaves no trace in the fake's probe list.
  const int port = server->Port();
  platform::fake::FakeHost fakes;
  const std::string windows_reason =
      "bind: Only one usage of each socket address (protocol/network address/port) is normally "
      "permitted.";
  // The fake reports a text that the system running the test need not produce; finding it in the
  // message shows that the reason comes from the platform layer.
  fakes.network.SetListenFailure("127.0.0.1", port, MakeError(windows_reason, 10048));
  {
    platform::ScopedHost scoped(fakes.host());
    auto second = StartGrpcServer({dir_, "127.0.0.1", port});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.message(), "grpc listen error : listen tcp 127.0.0.1:" + std::to_string(port) +
                                    ": " + windows_reason);
  }
  // Exactly one probe, for the very address that was asked for: a retry or a look at another port
  // would lengthen this list.
  EXPECT_EQ(fakes.network.ListenProbes(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
  server->Shutdown();
}

TEST_F(GrpcServerTest, MissingKeyPairIsLoggedAndEveryHandshakeFails) {
  // Unlike an unusable CA, a missing key is no start error: Start() succeeds, the log names the
  // cause, and clients see it only as failed connections.
  std::filesystem::remove(dir_ + "/server.key");
  auto server = Start();
  ASSERT_TRUE(server) << "the server still runs";
  EXPECT_NE(Log().find("Failed to load server key pair: "), std::string::npos) << Log();
  ::client::ServerAddress reply;
  auto status =
      GetServerAddress(Channel("127.0.0.1:" + std::to_string(server->Port()), &client_), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  server->Shutdown();
}

TEST_F(GrpcServerTest, KeyOfAnotherCertificateCountsAsMissingPair) {
  // Signed by the same CA, so the key is well formed and its only defect is that it does not
  // belong to server.pem.
  auto other = testsupport::IssueCert(ca_, CertSpec{"other"});
  testsupport::WriteText(dir_ + "/server.key", other.key);
  auto creds = BuildGRPCCreds(dir_);
  // The credentials are still built: a mismatched pair is logged and does not stop the caller.
  ASSERT_TRUE(creds.ok());
  EXPECT_NE(Log().find("private key does not match public key"), std::string::npos) << Log();
}

TEST_F(GrpcServerTest, UnusableCaIsAnError) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: file absent
  } cases[] = {{"absent", nullptr},
               {"empty", ""},
               {"not PEM", "hello\n"},
               {"broken PEM", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp wrote a good ca.pem, and each round leaves its own; removing it first makes the
    // "absent" case really absent.
    std::filesystem::remove(dir_ + "/ca.pem");
    if (c.content != nullptr) testsupport::WriteText(dir_ + "/ca.pem", c.content);
    auto creds = BuildGRPCCreds(dir_);
    ASSERT_FALSE(creds.ok());
    EXPECT_NE(creds.message().find("Failed to append client CA certificate"), std::string::npos);
    // The start passes the failure on, so no server runs without a CA to check its clients
    // against.
    EXPECT_FALSE(StartGrpcServer({dir_, "127.0.0.1", 0}).ok());
  }
}

TEST_F(GrpcServerTest, UnusableCaEndsTheProcessWithExitCodeOne) {
  testsupport::WriteText(dir_ + "/ca.pem", "not a certificate");
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // matters because a fork copies just the calling thread. The child repeats the test from SetUp
  // to the tested statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr, so the reason must appear there although
  // the fixture directs the log to a file.
  EXPECT_EXIT(getGRPCCreds(dir_), ::testing::ExitedWithCode(1),
              "Failed to append client CA certificate");
}

TEST_F(GrpcServerTest, ServeEndsTheProcessWhenItCannotServe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Being above the exit checks, this also runs in each child, which therefore has a holder of its
  // own on the port it then asks for.
  auto holder = Start();
  ASSERT_TRUE(holder);
  ::setenv("BRIM_CERT_DIR", dir_.c_str(), 1);
  ::setenv("BRIM_DIAG_PORT", "0", 1);
  // serveGRPC is given neither directory nor port: the directory comes from BRIM_CERT_DIR and the
  // port from these flags, so both must be set before the call.
  auto flags = state::Flags.Get();
  flags.grpcPort = holder->Port();
  state::Flags.Set(flags);
  // The port is taken: a non-zero exit lets the service manager restart the service.
  EXPECT_EXIT(serveGRPC({}, {}, {}, {}, records_), ::testing::ExitedWithCode(2), "");
  testsupport::WriteText(dir_ + "/ca.pem", "broken");
  // The port is still taken, yet the exit code is 1 and not 2: the CA is judged before the port.
  EXPECT_EXIT(serveGRPC({}, {}, {}, {}, records_), ::testing::ExitedWithCode(1),
              "Failed to append client CA certificate");
  ::unsetenv("BRIM_CERT_DIR");
  ::unsetenv("BRIM_DIAG_PORT");
  holder->Shutdown();
}

TEST_F(GrpcServerTest, SecurityServiceOnlyInBrowserFlavour) {
  // Puts a token into state::WebToken, with which the replies are compared below.
  refreshWebToken();
  auto server = Start();
  ASSERT_TRUE(server);
  auto stub = ::client::SecurityService::NewStub(
      Channel("127.0.0.1:" + std::to_string(server->Port()), &client_));
  std::vector<std::string> tokens;
  // Two calls, to show that asking for the token does not make a new one.
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    ::client::SecurityToken reply;
    auto status = stub->GetSecurityToken(&context, google::protobuf::Empty(), &reply);
#ifdef BRIM_TEST_BROWSER_FLAVOUR
    ASSERT_TRUE(status.ok()) << status.error_message();
    tokens.push_back(reply.token());
#else
    // In this flavour the server does not offer the service, so even a client with an accepted
    // certificate gets gRPC's answer for an unknown method.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
#endif
  }
#ifdef BRIM_TEST_BROWSER_FLAVOUR
  EXPECT_EQ(tokens[0].size(), 22u);
  EXPECT_EQ(tokens[0], tokens[1]);
  EXPECT_EQ(tokens[0], state::WebToken.Get());
  // The diagnostics pages never show the token.
  EXPECT_EQ(RequestsPage(records_).find(tokens[0]), std::string::npos);
#endif
  server->Shutdown();
}

TEST_F(GrpcServerTest, CertDirFromEnvironmentOrBesideExecutable) {
  ::setenv("BRIM_CERT_DIR", "/etc/brim/certs", 1);
  EXPECT_EQ(CertDir(), "/etc/brim/certs");
  ::unsetenv("BRIM_CERT_DIR");
  // Only the ending is checked, since the part before it depends on where the test binary lies.
  auto fallback = CertDir();
  EXPECT_TRUE(fallback.ends_with("/certs")) << fallback;
}

// Null counts as "no TLS peer": the check answers false instead of reading through the pointer.
TEST(UnaryGuardTest, OnlyTlsPeersPass) { EXPECT_FALSE(HasTlsPeer(nullptr)); }

// Served without TLS (as a misconfigured or future transport would), every unary method of every
// service of this flavour is refused before its handler runs: nothing it would do happens, and
// the refusal is recorded under the method's own path.
TEST_F(GrpcServerTest, UnaryCallsWithoutATlsPeerNeverReachTheirHandler) {
  // The given credentials take the place of those that would be built from cert_dir, so the
  // connection succeeds and only the guard is left to refuse the call.
  auto started = StartGrpcServer({.cert_dir = dir_,
                                  .host = "127.0.0.1",
                                  .port = 0,
                                  .creds = grpc::InsecureServerCredentials(),
                                  .records = &records_});
  ASSERT_TRUE(started.ok());
  auto& server = *started;
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()),
                                     grpc::InsecureChannelCredentials());
  // Marks to compare after the loop: debug on, logged in, a known address. A handler that ran on
  // an empty request could disturb them.
  state::DebugMode.Update(true);
  state::LoginState.Update(constant::UserLoginState::Login);
  state::ServerAddress.Set("gw.before.test");

  // The methods come from the compiled protocol description, so a newly added one is tried without
  // being listed here; only the expected count below has to follow.
  const auto* file = ::client::BasicResponse::descriptor()->file();
  grpc::GenericStub stub(channel);
  int refused = 0;
  for (int s = 0; s < file->service_count(); ++s) {
    const auto* service = file->service(s);
    // Not served in this flavour: its method would answer UNIMPLEMENTED and never reach the guard.
    if (service->name() == "SecurityService" && !constant::IsBrowserFlavour()) continue;
    for (int m = 0; m < service->method_count(); ++m) {
      const auto* method = service->method(m);
      if (method->client_streaming() || method->server_streaming()) continue;
      // Built as gRPC names methods on the wire, for example
      // "/client.ClientService/SetServerAddress"; the records use the same form.
      const std::string path = "/" + service->full_name() + "/" + method->name();
      SCOPED_TRACE(path);
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      // Zero bytes parse as a message with no field set, so one request fits every method whatever
      // its type.
      grpc::Slice no_bytes(std::string{});
      grpc::ByteBuffer request(&no_bytes, 1);  // every field at its default
      grpc::ByteBuffer response;
      std::promise<grpc::Status> done;
      stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                     [&done](grpc::Status status) { done.set_value(std::move(status)); });
      // Waits for the callback, which keeps the context, the buffers and the promise alive until
      // the call has finished with them.
      auto status = done.get_future().get();
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
      EXPECT_EQ(status.error_message(), "Client certificate error!");
      auto calls = records_.Calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().method, path);
      EXPECT_EQ(calls.back().status_code, static_cast<int>(grpc::StatusCode::UNKNOWN));
      ++refused;
    }
  }
  // Guards against a loop that silently skips methods. SecurityService adds the one call between
  // 26 and 27; a new unary method in the protocol file changes both numbers.
  EXPECT_EQ(refused, constant::IsBrowserFlavour() ? 27 : 26);
  EXPECT_TRUE(state::DebugMode.Value());
  EXPECT_EQ(state::LoginState.Value(), constant::UserLoginState::Login);
  EXPECT_EQ(state::ServerAddress.Get(), "gw.before.test");
  EXPECT_NE(Log().find("Client certificate error!"), std::string::npos);
  // These values are shared by the whole process, so they are switched back for the tests that
  // follow.
  state::DebugMode.Update(false);
  state::LoginState.Update(constant::UserLoginState::Logout);
  server->Shutdown();
}

TEST(DiagnosticsTest, PagesAnswerOnLoopbackOnlyAndShowNoRequestContents) {
  Diagnostics records;
  // The reply code is left out, so its cell would show "-"; the text expected below therefore ends
  // at the duration, 42.
  records.RecordCall({std::chrono::system_clock::now(), "/client.UserService/SetUserToken",
                      "ipv4:127.0.0.1:5000", 0, std::chrono::microseconds(42)});
  records.RecordEvent("serving on 127.0.0.1:1");
  auto listener = StartDiagnostics(0, records);
  ASSERT_TRUE(listener.ok()) << listener.message();
  int port = (*listener)->Port();
  httplib::Client local("127.0.0.1", port);
  local.set_connection_timeout(2);
  // Each page is known by one piece of text. No fake host is installed here, so the process pages
  // describe the running test: "grpc_server" has to come from its own command line.
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {{"/debug/pprof/", "cmdline"},
               {"/debug/pprof/cmdline", "grpc_server"},
               {"/debug/pprof/threads", "state"},
               {"/debug/pprof/allocator", "bytes in use"},
               {"/debug/requests", "/client.UserService/SetUserToken\tipv4:127.0.0.1:5000\t0\t42"},
               {"/debug/events", "serving on 127.0.0.1:1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = local.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(c.expected), std::string::npos) << res->body;
  }
  httplib::Client other("127.0.0.2", port);
  other.set_connection_timeout(2);
  // A false result means that no HTTP response came at all, which differs from an error status.
  EXPECT_FALSE(other.Get("/debug/pprof/"));
}

TEST(DiagnosticsTest, ProcessPagesFormatWhatThePlatformReports) {
  platform::fake::FakeHost fakes;
  platform::ScopedHost scoped(fakes.host());
  fakes.process_stats.SetCommandLine(
      std::vector<std::string>{"C:\\Program Files\\Brim\\brimcore.exe", "-grpcPort", "10496"});
  // Covers the odd cells: an empty name or state is shown as "-", and a line feed or tab becomes
  // "?", so "forged\n1\tx\ty" stays one cell, "forged?1?x?y".
  fakes.process_stats.SetThreads(std::vector<platform::ThreadStat>{
      {4242, "main", "running"}, {17, "", ""}, {18, "forged\n1\tx\ty", "sleeping"}});
  fakes.process_stats.SetHeap(platform::HeapStats{4096, 1024, 2048, "<heap/>"});
  // The arguments are joined by NUL bytes with none at the end, so the length must be given: 34 +
  // 1 + 9 + 1 + 5 = 50. The literal is split before 10496 because "\010" would otherwise be read
  // as a single octal escape.
  EXPECT_EQ(CmdlinePage(), std::string("C:\\Program Files\\Brim\\brimcore.exe\0-grpcPort\0"
                                       "10496",
                                       50));
  EXPECT_EQ(ThreadsPage(),
            "threads: 3\n\ntid\tname\tstate\n4242\tmain\trunning\n17\t-\t-\n"
            "18\tforged?1?x?y\tsleeping\n");
  // The three numbers are, in order, bytes from the system, in use and free; the platform's detail
  // text follows unchanged after a blank line.
  EXPECT_EQ(HeapPage(),
            "heap profile: allocator statistics\nbytes from the system: 4096\nbytes in use: 1024\n"
            "free bytes: 2048\n\n<heap/>");

  // What the system would not tell becomes the page's one line.
  fakes.process_stats.SetCommandLine(MakeError("CommandLineToArgvW: not enough memory"));
  fakes.process_stats.SetThreads(MakeError("list /proc/self/task: Permission denied"));
  fakes.process_stats.SetHeap(MakeError("HeapLock: access denied"));
  EXPECT_EQ(CmdlinePage(), "command line: CommandLineToArgvW: not enough memory\n");
  EXPECT_EQ(ThreadsPage(), "threads: list /proc/self/task: Permission denied\n");
  EXPECT_EQ(HeapPage(), "heap profile: HeapLock: access denied\n");

  // Where the build's allocator keeps its own account, the page shows that one (the platform's
  // statistics describe the system allocator, which then holds nothing).
  const std::string allocator = AllocatorPage();
  if (SamplingAllocatorStatistics()) {
    EXPECT_THAT(allocator,
                ::testing::StartsWith("allocator statistics (tcmalloc)\nbytes in use: "));
    EXPECT_THAT(allocator, ::testing::Not(::testing::HasSubstr("bytes in use: 0\n")));
  } else {
    // The heap error set above is still in force, but it carries the same prefix as a good report,
    // so the check holds for either.
    EXPECT_EQ(allocator.rfind("heap profile: ", 0), 0U) << allocator;  // the platform's account
  }
}

TEST(DiagnosticsTest, RingsAreBounded) {
  Diagnostics diag;
  // Ten more than fit: "/m0" to "/m9" are pushed out, oldest first, and "/m10" becomes the front.
  for (size_t i = 0; i < Diagnostics::kMaxCalls + 10; ++i) {
    diag.RecordCall({std::chrono::system_clock::now(), "/m" + std::to_string(i), "p", 0, {}});
  }
  auto calls = diag.Calls();
  ASSERT_EQ(calls.size(), Diagnostics::kMaxCalls);
  EXPECT_EQ(calls.front().method, "/m10");
  // The events are all alike, so this checks only how many are kept, not which.
  for (size_t i = 0; i < Diagnostics::kMaxEvents + 3; ++i) diag.RecordEvent("e");
  EXPECT_EQ(diag.Events().size(), Diagnostics::kMaxEvents);
}

TEST(DiagnosticsTest, PortFromEnvironment) {
  ::unsetenv("BRIM_DIAG_PORT");
  EXPECT_EQ(DiagnosticsPort(), 8078);
  ::setenv("BRIM_DIAG_PORT", "18078", 1);
  EXPECT_EQ(DiagnosticsPort(), 18078);
  ::setenv("BRIM_DIAG_PORT", "junk", 1);
  // A value that is not a number falls back to the default port instead of failing.
  EXPECT_EQ(DiagnosticsPort(), 8078);
  ::unsetenv("BRIM_DIAG_PORT");
}

}  // namespace
}  // namespace brim::client
