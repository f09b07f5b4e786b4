// Runs the real executable: help and bad options, a console start and a service run stopped by
// SIGTERM, each against a host root in a temporary folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/test_pki.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) { return brim::testsupport::ReadFileText(path); }

struct Child {
  pid_t pid = -1;
  int err_fd = -1;  // read end of the child's standard error
};

// Starts `args` with stdin from /dev/null (not a terminal), stdout to /dev/null and stderr piped,
// in `dir` with BRIM_HOST_ROOT=`dir`.
Child Spawn(const std::vector<std::string>& args, const std::string& dir) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("BRIM_HOST_ROOT", dir.c_str(), 1);
    ::setenv("BRIM_TIME_SCALE", "50", 1);
    // Nothing reaches out to the internet: the ping goes to this machine.
    ::setenv("BRIM_PING_TARGET", "127.0.0.1", 1);
    ::setenv("BRIM_CERT_DIR", (dir + "/certs").c_str(), 1);
    ::setenv("BRIM_DIAG_PORT", "0", 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  return Child{pid, pipefd[0]};
}

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Exit code, or -1 when the child did not end within `limit` (it is then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (brim::testsupport::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                    limit)) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// A port on 127.0.0.1 that was free a moment ago.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return connected;
}

class BrimcoreProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = brim::testsupport::MakeTempDir("brimcore-process");
    // A real PKI for the control API, so the service can serve.
    auto ca = brim::testsupport::MakeCa("brim test ca");
    brim::testsupport::CertSpec cert_spec;
    cert_spec.common_name = "127.0.0.1";
    cert_spec.ip_addresses = {"127.0.0.1"};
    auto server = brim::testsupport::IssueCert(ca, cert_spec);
    brim::testsupport::WriteText(dir_ + "/certs/ca.pem", ca.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.pem", server.cert);
    brim::testsupport::WriteText(dir_ + "/certs/server.key", server.key);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(BrimcoreProcess, HelpAndBadOptionsPrintUsageWithTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string first_line;
  };
  const std::string exe = BRIMCORE_PATH;
  const Case cases[] = {
      {{exe, "-h"}, 0, "Usage of " + exe + ":"},
      {{exe, "--help"}, 0, "Usage of " + exe + ":"},
      {{exe, "-nope"}, 2, "flag provided but not defined: -nope"},
      {{exe, "-grpcPort", "abc"}, 2, "invalid value \"abc\" for flag -grpcPort: parse error"},
      {{exe, "-grpcPort", "70000"},
       2,
       "invalid value \"70000\" for flag -grpcPort: value out of range"},
      {{exe, "-logSize"}, 2, "flag needs an argument: -logSize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Child child = Spawn(c.args, dir_);
    ASSERT_GT(child.pid, 0);
    std::string err = Drain(child.err_fd);
    EXPECT_EQ(WaitExit(child.pid, std::chrono::seconds(10)), c.exit_code);
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    EXPECT_NE(err.find("  -grpcPort int\n    \tgrpc port (default 10496)\n"), std::string::npos);
  }
  // Nothing was set up: no log anywhere under the host root.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "C:" / "QorPylonCoreservice"));
}

TEST_F(BrimcoreProcess, ConsoleStartLogsAndExitsWithoutStartingTheService) {
  if (::access("/usr/bin/script", X_OK) != 0) {
    GTEST_SKIP() << "script(1) from util-linux is needed to give the process a terminal";
  }
  // script gives the command a pseudo-terminal as standard input.
  std::string command =
      "cd '" + dir_ + "' && BRIM_HOST_ROOT='" + dir_ + "' '" + std::string(BRIMCORE_PATH) + "'";
  Child child = Spawn({"/usr/bin/script", "-qec", command, "/dev/null"}, dir_);
  ASSERT_GT(child.pid, 0);
  Drain(child.err_fd);
  ASSERT_EQ(WaitExit(child.pid, std::chrono::seconds(20)), 0);

  // With no options the log sits in the default folder on the system drive.
  const std::string log =
      (fs::path(dir_) / "C:" / "QorPylonCoreservice" / "log" / "BrimClientCoreService.log")
          .string();
  std::string text = ReadFile(log);
  const std::vector<std::string> in_order = {
      "[INFO] Logger setup finish!\n",
      "[INFO] Log level info ~\n",
      "[INFO] \n",  // the banner starts after a line feed
      "[INFO] Line Args flag_grpc_port -> 10496\n",
      "[INFO] Line Args flag_client_process_name -> QorPylon\n",
      "[INFO] Line Args Flag_Log_Path -> \n",
      "[INFO] Line Args Flag_Log_Size -> 1\n",
      "[INFO] Line Args Flag_Log_Backups -> 5\n",
      "[INFO] Line Args Flag_Log_Age -> 7\n",
      "[INFO] Version: 1.0.11 - QorPylon 2024/01/09 16:05\n",
      "[INFO] Current process running dir is: " + fs::canonical(dir_).string() + "\n",
      "[INFO] Starting windows client service .\n",
  };
  std::size_t pos = 0;
  for (const auto& line : in_order) {
    auto found = text.find(line, pos);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << text;
    pos = found + line.size();
  }
  EXPECT_EQ(text.find("FLag Client Type"), std::string::npos);         // no start-up ran
  EXPECT_EQ(text.find("grpc service is running"), std::string::npos);  // no port opened
}

TEST_F(BrimcoreProcess, ServiceRunsUntilSigtermThenStopsTheTunnelAndExitsZero) {
  const std::string log_dir = (fs::path(dir_) / "logs").string();
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Child child =
      Spawn({BRIMCORE_PATH, "-logPath", log_dir, "-grpcPort=" + std::to_string(port)}, dir_);
  ASSERT_GT(child.pid, 0);
  const std::string log = (fs::path(log_dir) / "BrimClientCoreService.log").string();
  // The start task goes on to serve the control API: its port is the state waited for, the log
  // is read once the process has ended.
  const bool serving =
      brim::testsupport::Eventually([port] { return Accepts(port); }, std::chrono::seconds(20));

  ::kill(child.pid, SIGTERM);
  int code = WaitExit(child.pid, std::chrono::seconds(20));
  std::string err = Drain(child.err_fd);
  ASSERT_TRUE(serving) << ReadFile(log) << err;
  EXPECT_EQ(code, 0) << err;
  const std::string text = ReadFile(log);
  ASSERT_NE(text.find(std::string("[WARN] FLag Client Type is -> ") + BRIMCORE_FLAVOUR + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[INFO] Line Args Flag_Log_Path -> " + log_dir + "\n"), std::string::npos);
  EXPECT_NE(text.find("grpc service is running on : 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(ReadFile(log).find("[INFO] Stopping windows ovpn tunnel process.\n"), std::string::npos)
      << ReadFile(log);
}

}  // namespace
