// Runs a shell command line to its end and keeps what it wrote on standard output, for tests that
// drive a command-line program (brimctl, gatewaysim, dig) as a user would.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace brim::testsupport {

struct CommandRun {
  int exit_code = -1;  // -1: the command could not be started, or a signal ended it
  std::string out;     // standard output; the command line says where standard error goes
  std::string err;     // for callers that send standard error to a file of their own
};

inline CommandRun RunCommand(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace brim::testsupport
