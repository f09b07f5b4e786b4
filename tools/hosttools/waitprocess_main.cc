// `waitprocess -Id PID`: the Linux host's stand-in for PowerShell's Wait-Process, for the
// watchdog script. Returns once the process has ended as the process layer counts it (a zombie
// has, though it still answers kill -0), at once when there is no such process.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_backends.h"
#include "tools/hosttools/task_table.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto pid = brim::hosttools::ParseWaitProcessArgs(args);
  if (!pid) {
    std::fprintf(stderr, "%s\n", pid.message().c_str());
    return 2;
  }
  brim::platform::posix::PosixProcessRunner processes;
  while (true) {
    const auto alive = processes.IsAlive(*pid);
    if (!alive) {
      std::fprintf(stderr, "waitprocess: %s\n", alive.message().c_str());
      return 1;
    }
    if (!*alive) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
