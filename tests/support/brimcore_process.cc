#include "tests/support/brimcore_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace brim::testsupport {

pid_t StartBrimcore(const BrimcoreSetup& setup) {
  // Everything the child needs is made before the fork: it runs a single thread, but others of
  // the parent may hold the allocator's lock.
  const std::string certs = setup.dir + "/certs";
  const std::string ca = certs + "/ca.pem";
  const std::string host = setup.dir + "/host";
  const std::string log_dir = setup.dir + "/log";
  const std::string grpc_port = std::to_string(setup.grpc_port);
  const std::string diag_port = std::to_string(setup.diag_port);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // NOLINTBEGIN(concurrency-mt-unsafe): the forked child runs a single thread
  setenv("BRIM_CERT_DIR", certs.c_str(), 1);
  setenv("BRIM_HOST_ROOT", host.c_str(), 1);
  setenv("BRIM_DIAG_PORT", diag_port.c_str(), 1);
  setenv("BRIM_TIME_SCALE", setup.time_scale.c_str(), 1);
  setenv("BRIM_PING_TARGET", "127.0.0.1", 1);  // nothing reaches out to the internet
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  if (!setup.tools_path.empty()) setenv("BRIM_TOOLS_PATH", setup.tools_path.c_str(), 1);
  // NOLINTEND(concurrency-mt-unsafe)
  (void)freopen("/dev/null", "r", stdin);  // no terminal: run as the service
  execl(setup.program.c_str(), setup.program.c_str(), "-grpcPort", grpc_port.c_str(), "-logPath",
        log_dir.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

int StopChild(pid_t pid) {
  int status = 0;
  if (pid <= 0) return status;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace brim::testsupport
