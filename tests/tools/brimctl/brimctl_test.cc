// brimctl run as a child process against a real server over mutual TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "daemon/logger/logger.h"
#include "daemon/service/client/grpc_server.h"
#include "daemon/service/state/state.h"
#include "tests/support/command_run.h"
#include "tests/support/test_pki.h"

namespace {

using brim::testsupport::CertSpec;

using CtlRun = brim::testsupport::CommandRun;  // its `out` holds standard output and error

// A listening TCP socket on 127.0.0.1 at a port of the kernel's choice.
int LoopbackListener(int& port) {
  // Failures here are EXPECT, not ASSERT, because ASSERT needs a function that returns void. After
  // a failure the function still runs on and returns the descriptor. The caller owns it and must
  // close it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the struct leaves sin_port at 0, which asks the kernel for a free port at bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t size = sizeof(addr);
  // getsockname overwrites addr with the bound address, the only place the chosen port can be
  // learnt. size is both input and output, so it must hold the full struct size before the call.
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  port = ntohs(addr.sin_port);
  // Once listen returns, the kernel completes connections by itself and queues them until accept.
  // A client may therefore connect as soon as the caller has the port, even if no thread accepts
  // yet.
  EXPECT_EQ(::listen(listener, 16), 0);
  return listener;
}

// A TLS server on 127.0.0.1 with a certificate of the control API's CA that is not the control
// API: it either selects no HTTP/2, or hangs up right after the handshake.
class ForeignTlsServer {
 public:
  // kNoHttp2 completes the handshake with no ALPN protocol chosen and keeps reading. kCloseAtOnce
  // does agree on h2, so the client gets past the protocol check and then loses the connection.
  enum class Mode { kNoHttp2, kCloseAtOnce };

  // The PEM strings are needed only until the constructor returns: everything parsed from them
  // ends up in ctx_.
  ForeignTlsServer(const std::string& cert_pem, const std::string& key_pem, Mode mode)
      : ctx_(SSL_CTX_new(TLS_server_method())), mode_(mode) {
    // Its clients hang up mid-handshake: a write to them must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // A memory BIO reads straight from the string's buffer without copying it, so the string must
    // outlive the BIO.
    BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The context takes its own references to the certificate and the key, so the two local ones
    // are released below. The certificate goes in first, which lets OpenSSL check the key against
    // it.
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (mode_ == Mode::kCloseAtOnce) {
      // The callback ignores the client's protocol list and answers h2. Without a callback, as in
      // kNoHttp2, the server ignores the ALPN extension and the handshake still succeeds.
      SSL_CTX_set_alpn_select_cb(
          ctx_,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*,
             unsigned int, void*) {
            // Static, because OpenSSL reads the bytes through the returned pointer after the
            // callback has returned.
            static constexpr unsigned char kH2[] = {'h', '2'};
            *out = kH2;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    }
    // The listener must exist before the thread starts, since Serve() reads listener_ at once. It
    // also makes port() valid as soon as the constructor returns.
    listener_ = LoopbackListener(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread holds this, and the context and the listener are released once by the destructor,
  // so the object must keep its address and its sole ownership.
  ForeignTlsServer(const ForeignTlsServer&) = delete;
  ForeignTlsServer& operator=(const ForeignTlsServer&) = delete;
  // The order matters: the listener is closed and the context freed only after the join. Otherwise
  // Serve() could accept on a reused descriptor number or create a session from a freed context.
  ~ForeignTlsServer() {
    // Set before the shutdown, so that both cases end: a loop busy with a client sees the flag on
    // its next turn, and one blocked in accept gets an error and breaks.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Counts completed handshakes only. It is atomic because a test reads it while the serving
  // thread is still running.
  int handshakes() const { return handshakes_; }

 private:
  // Serves one client at a time on thread_, so a second client waits in the listen queue until the
  // first is done.
  void Serve() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      // The limit holds for each receive, not for the whole exchange: a client that sends
      // something every second is still served, one silent for 2 seconds is dropped.
      timeval limit{2, 0};  // a client that never finishes cannot hold the loop
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // Returns 1 only for a finished handshake. A client that hangs up or rejects the certificate
      // midway gives another value, and its connection is just closed.
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        if (mode_ == Mode::kNoHttp2) {
          std::array<char, 256> buf{};
          // Discards what the client sends and never answers, which keeps the connection open. The
          // loop ends when the client closes, on an error, or after 2 silent seconds.
          while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
          }
        }
      }
      // SSL_free sends no close_notify and leaves the descriptor open, since SSL_set_fd does not
      // hand over its ownership. Hence the separate close.
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_;
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// One server and one directory of certificates serve the whole suite. The server runs inside the
// test process, so tests can compare brim::state with what brimctl reported. That state carries
// over from one command to the next.
class BrimctlTest : public ::testing::Test {
 protected:
  // Writes the files before the server starts, because cert_dir points to the same directory. Each
  // identity is a pair NAME.pem and NAME.key, which is how Brimctl() finds it.
  static void SetUpTestSuite() {
    dir_ = new std::string(brim::testsupport::MakeTempDir("brimctl"));
    auto ca = brim::testsupport::MakeCa("control api ca");
    auto server =
        brim::testsupport::IssueCert(ca, CertSpec{"127.0.0.1", {"localhost"}, {"127.0.0.1"}});
    auto client = brim::testsupport::IssueCert(ca, CertSpec{"brimctl", {}, {}, false, true});
    // A second CA, unrelated to the first. It signs the stranger's certificate, and its own
    // certificate serves as the wrong --ca for a valid client.
    auto other = brim::testsupport::MakeCa("other ca");
    auto stranger = brim::testsupport::IssueCert(other, CertSpec{"stranger", {}, {}, false, true});
    brim::testsupport::WriteText(*dir_ + "/ca.pem", ca.cert);
    brim::testsupport::WriteText(*dir_ + "/server.pem", server.cert);
    brim::testsupport::WriteText(*dir_ + "/server.key", server.key);
    // Kept in memory for ForeignTlsServer, which presents the same certificate as the real server.
    // Trust then succeeds and only the behaviour after it differs.
    server_cert_ = new brim::testsupport::Pem(server);
    brim::testsupport::WriteText(*dir_ + "/client.pem", client.cert);
    brim::testsupport::WriteText(*dir_ + "/client.key", client.key);
    brim::testsupport::WriteText(*dir_ + "/stranger.pem", stranger.cert);
    brim::testsupport::WriteText(*dir_ + "/stranger.key", stranger.key);
    brim::testsupport::WriteText(*dir_ + "/other-ca.pem", other.cert);
    // Broken identities: a key cut short, and a key of another certificate.
    brim::testsupport::WriteText(*dir_ + "/cut.pem", client.cert);
    // Half the text has lost its END line, so it cannot be parsed as PEM. The certificate beside
    // it is whole, which leaves the key as the only fault.
    brim::testsupport::WriteText(*dir_ + "/cut.key", client.key.substr(0, client.key.size() / 2));
    brim::testsupport::WriteText(*dir_ + "/mismatch.pem", client.cert);
    brim::testsupport::WriteText(*dir_ + "/mismatch.key", stranger.key);
    brim::logger::ResetLoggerFile(*dir_ + "/core.log", {});
    brim::client::ServerConfig config;
    config.cert_dir = *dir_;
    // Port 0 leaves the choice to the system; Brimctl() asks the running server for the real one
    // through Port().
    config.port = 0;
    auto started = brim::client::StartGrpcServer(config);
    ASSERT_TRUE(started.ok()) << started.message();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
    server_ = started->release();
  }
  // The logger returns to stderr before the directory holding its file is removed, and dir_ is
  // deleted only after its last use.
  static void TearDownTestSuite() {
    server_->Shutdown();
    delete server_;
    brim::logger::ResetToStderr();
    std::filesystem::remove_all(*dir_);
    delete dir_;
    delete server_cert_;
  }

  // Runs brimctl to its end and returns its exit code and output. args is pasted into a shell
  // command as it stands, so quoting works as in a shell: '' in a case becomes an empty argument.
  // An identity without files, such as "nobody", is allowed and gives paths that do not exist.
  static CtlRun Brimctl(const std::string& args, const std::string& identity = "client",
                        std::string address = "", const std::string& ca = "ca") {
    // Empty stands for the suite's own server, so a caller can pass a different ca without having
    // to name an address.
    if (address.empty()) address = "127.0.0.1:" + std::to_string(server_->Port());
    std::string command = std::string(BRIMCTL_PATH) + " --timeout 5 --addr " + address + " --ca " +
                          *dir_ + "/" + ca + ".pem --cert " + *dir_ + "/" + identity +
                          ".pem --key " + *dir_ + "/" + identity + ".key " + args + " 2>&1";
    return brim::testsupport::RunCommand(command);
  }

  static std::string* dir_;
  static brim::testsupport::Pem* server_cert_;
  static brim::client::RunningServer* server_;
};

std::string* BrimctlTest::dir_ = nullptr;
brim::testsupport::Pem* BrimctlTest::server_cert_ = nullptr;
brim::client::RunningServer* BrimctlTest::server_ = nullptr;

// The rows run in order against one server and depend on it: the first row stores the address that
// the get-server-address rows then read.
TEST_F(BrimctlTest, CommandsAndTheirExitStatus) {
  // output is a fragment to be found in the merged output, not the whole of it. That is why some
  // commands appear twice, once for each fragment checked.
  struct Case {
    const char* args;
    int exit_code;
    const char* output;
  } cases[] = {
      {"set-server-address gw.example.test 8443", 0, "200 设置服务器地址成功\n"},
      {"get-server-address", 0, "server: gw.example.test\nport: 8443\n"},
      {"--json get-server-address", 0, "{\"server\":\"gw.example.test\",\"port\":8443}\n"},
      {"get-server-address --json", 0, "{\"server\":\"gw.example.test\",\"port\":8443}\n"},
      {"set-server-address '' 8443", 1, "502 服务器地址不能为空\n"},
      {"set-server-address '' 8443", 1, "brimctl: give the gateway's address"},
      {"--json set-server-address '' 8443", 1,
       "{\"error\":\"服务器地址不能为空\",\"hint\":\"give the gateway's address, e.g. 192.0.2.1 "
       "4433\",\"code\":1,\"replyCode\":502}\n"},
      // The service's texts stay; English says what they mean, under --json as "hint".
      {"--json set-debug-mode false", 0,
       "{\"replyCode\":200,\"message\":\"设置Debug模式成功\",\"hint\":\"the debug mode is "
       "set\"}\n"},
      {"-v set-debug-mode false", 0, "200 设置Debug模式成功\nbrimctl: the debug mode is set\n"},
      {"baseline repair no-such-rule", 5,
       "call failed: 没有找到此ID对应的基线规则 (no baseline rule has this id"},
      {"--json baseline repair no-such-rule", 5,
       "{\"error\":\"没有找到此ID对应的基线规则\",\"hint\":\"call failed: "},
      {"set-server-address gw 0", 2, "PORT must be a number from 1 to 65535, not \"0\"\n"},
      {"set-debug-mode false", 0, "200 设置Debug模式成功\n"},
      {"require-lock", 0, "success: true\n"},
      {"ui require-lock", 0, "success: true\n"},
      {"report-log access hello", 1, "502 用户尚未登录，浏览器日志未报送\n"},
      {"ui report-log access hello", 1, "brimctl: not logged in"},
      {"ui report-log debug hello", 2, "the kind is violation or access, not \"debug\""},
      {"set-server-address gw", 2, "\"gw\" has no port"},
      {"set-server-address gw", 2, "usage: brimctl set-server-address <server> <port>"},
      {"set-debug-mode maybe", 2, "give true or false, not \"maybe\""},
      {"set-debug-mode maybe", 2, "usage: brimctl set-debug-mode <true|false>\n"},
      {"get-server-address extra", 2, "brimctl get-server-address: too many arguments\n"},
      {"no-such-command", 2, "brimctl: unknown command no-such-command\n"},
      {"get-server-adress", 2, "did you mean \"brimctl get-server-address\"?\n"},
      {"--no-such-option status", 2, "brimctl: unknown option --no-such-option\n"},
      {"get-security-token", 5, "unimplemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto run = Brimctl(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
  }
  // Still the values of the first row: the later attempts with an empty address, port 0 or no port
  // were rejected without changing the state.
  EXPECT_EQ(brim::state::ServerAddress.Get(), "gw.example.test");
  EXPECT_EQ(brim::state::ServerPort.Get(), 8443);

  // The one-argument form: the text is split into the address gw2.example.test and the port 4433.
  // ASSERT, because the state checks below mean nothing if the command failed.
  ASSERT_EQ(Brimctl("set-server-address gw2.example.test:4433").exit_code, 0);
  EXPECT_EQ(brim::state::ServerAddress.Get(), "gw2.example.test");
  EXPECT_EQ(brim::state::ServerPort.Get(), 4433);
}

// Help needs no certificates, and neither does a usage error.
TEST_F(BrimctlTest, HelpWithoutCertificates) {
  struct Case {
    const char* args;
    int exit_code;
    const char* output;
  } cases[] = {
      {"help set-server-address", 0, "usage: brimctl set-server-address <server> <port>"},
      {"set-server-address --help", 0, "set the gateway's address and port"},
      {"help ui require-lock", 0, "usage: brimctl ui require-lock"},
      {"--help", 0, "Exit status: 0 success"},
      {"help statsu", 2, "did you mean \"status\"?"},
      {"help tunnel up", 0, "<up|down|status|start|stop|state|watch>"},
      {"help tunnel upp", 2, "no command \"upp\"; did you mean \"up\"?"},
      {"help set-server-address server", 2, "no command \"server\""},
      {"status --jsno", 2, "unknown option --jsno\ndid you mean --json?\nusage: brimctl status\n"},
      {"--jsno status", 2, "did you mean --json?"},
      {"logs --folow", 2, "did you mean --follow?"},
      {"up gw:1 --tokn x", 2, "did you mean --token?"},
      {"--timeout abc status", 2,
       "--timeout: needs a whole number of seconds from 1 to 3600, not \"abc\"\nusage: brimctl "
       "status\n"},
      {"--diag bogus status", 2, "--diag needs the diagnostics listener's HOST:PORT"},
      {"set-server-address gw 70000", 2, "not \"70000\""},
      {"completion tcsh", 2,
       "no completion for \"tcsh\"\nusage: brimctl completion <bash|zsh|fish>"},
      {"completion bsh", 2, "did you mean \"bash\"?"},
      {"completion", 2, "too few arguments"},
      {"completion bash extra", 2, "too many arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // No files exist for "nobody", so a row passes only if brimctl answers before it needs the
    // certificate or key.
    auto run = Brimctl(c.args, "nobody");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
    // "cannot read" is how brimctl reports a missing client certificate, as the "nobody" row of
    // the next test shows.
    EXPECT_EQ(run.out.find("cannot read"), std::string::npos) << run.out;
    // The usage, when shown, is shown once.
    const auto usage = run.out.find("usage: brimctl");
    // The second search starts one character past the first hit, so it cannot find the same usage
    // line again.
    if (usage != std::string::npos) {
      EXPECT_EQ(run.out.find("usage: brimctl", usage + 1), std::string::npos) << run.out;
    }
  }
}

TEST_F(BrimctlTest, ClearErrorsForConnectionAndHandshake) {
  // The server's port, but on another loopback address where it is not expected to listen, so the
  // connection itself fails and the exit status is 3.
  auto refused =
      Brimctl("get-server-address", "client", "127.0.0.2:" + std::to_string(server_->Port()));
  EXPECT_EQ(refused.exit_code, 3) << refused.out;
  EXPECT_NE(refused.out.find("cannot connect to 127.0.0.2:"), std::string::npos) << refused.out;

  // The first two rows fail on trust, status 4: the server rejects the client, then the client
  // rejects the server. The other three fail on brimctl's own local files, status 2.
  struct Case {
    const char* identity;
    const char* ca;
    int exit_code;
    const char* output;
  } cases[] = {
      {"stranger", "ca", 4, "refused the client certificate"},
      {"client", "other-ca", 4, "has a certificate not signed by the CA"},
      {"nobody", "ca", 2, "cannot read the client certificate"},
      {"cut", "ca", 2, "cut.key is not a readable PEM private key"},
      {"mismatch", "ca", 2, "mismatch.key does not belong to the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity + std::string(" ") + c.ca);
    auto run = Brimctl("get-server-address", c.identity, "", c.ca);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
    // One line of brimctl's own, nothing of gRPC's log.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  }
}

// A TLS peer with a trusted certificate that is not the control API is named as such, never as
// a refusal of the client's certificate.
TEST_F(BrimctlTest, TlsPeerThatIsNotTheControlApi) {
  // why is the reason brimctl must print in brackets; it is matched together with the opening
  // bracket before it.
  struct Case {
    ForeignTlsServer::Mode mode;
    const char* why;
  } cases[] = {
      {ForeignTlsServer::Mode::kNoHttp2, "it does not speak HTTP/2"},
      {ForeignTlsServer::Mode::kCloseAtOnce, "it closed the connection at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh peer for each row, so its handshake count starts at 0. Its destructor joins the
    // thread at the end of the iteration.
    ForeignTlsServer peer(server_cert_->cert, server_cert_->key, c.mode);
    auto run = Brimctl("get-server-address", "client", "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(run.exit_code, 3) << run.out;
    EXPECT_NE(run.out.find("speaks TLS but is not the control API (" + std::string(c.why)),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("refused"), std::string::npos) << run.out;
    // Shows that brimctl got through TLS with the peer, so the message was not reached by an
    // earlier failure.
    EXPECT_GT(peer.handshakes(), 0);
  }
}

// A peer that takes the connection and never says a word: the TLS probe gives up on it within
// its time-out instead of waiting for the handshake for ever, and blames nobody's certificate.
TEST_F(BrimctlTest, SilentPeerIsGivenUpOn) {
  int port = 0;
  const int listener = LoopbackListener(port);  // the kernel completes connections; nobody accepts
  // brimctl connects and sends its first handshake message, but nothing ever replies. Only its own
  // time limit can end the run.
  auto run = Brimctl("get-server-address", "client", "127.0.0.1:" + std::to_string(port));
  ::close(listener);
  // Status 5, not 3 as for a refused connection or a foreign TLS server: here the connection was
  // made and only the answer is lacking.
  EXPECT_EQ(run.exit_code, 5) << run.out;
  EXPECT_NE(run.out.find("no answer from"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("refused"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("not the control API"), std::string::npos) << run.out;
}

}  // namespace
