// brimcore as a child process for whole-process tests: run as the service (no terminal on
// standard input) in a test folder, with the test's PKI and host root and shrunk waits; nothing
// reaches out beyond 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <string>

namespace brim::testsupport {

struct BrimcoreSetup {
  std::string program{};  // the brimcore executable
  std::string dir{};      // holds certs/ (the control API's PKI and the CA to trust) and host/
  int grpc_port = 0;
  int diag_port = 0;
  // BRIM_TIME_SCALE: the system's fixed waits shrunk this many times ("1": as in service).
  std::string time_scale = "100";
  // BRIM_TOOLS_PATH: where scripted stand-ins of the system's tools are found first (none when
  // empty).
  std::string tools_path{};
};

// Forks and execs brimcore; returns its pid (-1 when the fork failed).
pid_t StartBrimcore(const BrimcoreSetup& setup);

// SIGTERM, up to 5 s for the exit, then SIGKILL. Returns the wait status.
int StopChild(pid_t pid);

}  // namespace brim::testsupport
