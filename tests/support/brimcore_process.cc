#include "tests/support/brimcore_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

namespace brim::testsupport {

pid_t StartBrimcore(const BrimcoreSetup& setup) {
  // Everything the child needs is made before the fork: between fork and exec it only calls
  // async-signal-safe functions, since another thread of the parent may hold the allocator's
  // lock at the fork (under ASan a child that allocated there hung now and then).
  const std::string certs = setup.dir + "/certs";
  const std::string ca = certs + "/ca.pem";
  const std::map<std::string, std::string> settings = {
      {"BRIM_CERT_DIR", certs},
      {"BRIM_HOST_ROOT", setup.dir + "/host"},
      {"BRIM_DIAG_PORT", std::to_string(setup.diag_port)},
      {"BRIM_TIME_SCALE", setup.time_scale},
      {"BRIM_PING_TARGET", "127.0.0.1"},  // nothing reaches out to the internet
      {"SSL_CERT_FILE", ca},
      {"CURL_CA_BUNDLE", ca},
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (settings.count(name) == 0 && (name != "BRIM_TOOLS_PATH" || setup.tools_path.empty())) {
      env.emplace_back(text);
    }
  }
  for (const auto& [name, value] : settings) env.push_back(name + "=" + value);
  if (!setup.tools_path.empty()) env.push_back("BRIM_TOOLS_PATH=" + setup.tools_path);
  std::vector<char*> env_pointers;
  env_pointers.reserve(env.size() + 1);
  for (auto& entry : env) env_pointers.push_back(entry.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> args = {setup.program, "-grpcPort", std::to_string(setup.grpc_port),
                                   "-logPath", setup.dir + "/log"};
  std::vector<char*> arg_pointers;
  arg_pointers.reserve(args.size() + 1);
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null_fd = open("/dev/null", O_RDONLY);  // no terminal: run as the service
  if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
  if (null_fd > STDIN_FILENO) close(null_fd);
  execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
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
