// `taskkill`: ends processes by image name or id. "/f" kills at once (SIGKILL); without it the
// process is asked to end (SIGTERM). Waits a little for ended processes to be gone, so a caller
// can rely on them having let go of what they held.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/hosttools/proc_tasks.h"
#include "tools/hosttools/task_table.h"

int main(int argc, char** argv) {
  using namespace brim::hosttools;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto request = ParseTaskkillArgs(args);
  if (!request) {
    std::fprintf(stderr, "%s\n", request.message().c_str());
    return 1;
  }
  const std::vector<TaskEntry> targets =
      SelectTargets(ListTasks(OwnHostRoot()), *request, ::getpid());
  int status = 0;
  std::vector<int> ended;
  for (const auto& task : targets) {
    if (::kill(task.pid, request->force ? SIGKILL : SIGTERM) == 0) {
      std::printf("%s\n", TaskkillSuccessLine(task, request->force).c_str());
      ended.push_back(task.pid);
    } else if (errno != ESRCH) {
      std::printf("ERROR: The process \"%s\" with PID %d could not be terminated.\n",
                  task.image_name.c_str(), task.pid);
      std::printf("Reason: %s.\n", errno == EPERM ? "Access is denied" : "Unknown error");
      status = 1;
    }
  }
  auto matched = [&targets](auto&& pred) {
    return std::any_of(targets.begin(), targets.end(), pred);
  };
  for (const auto& image : request->images) {
    if (!matched([&image](const TaskEntry& t) { return SameImageName(image, t.image_name); })) {
      std::fprintf(stderr, "%s\n", TaskkillNotFoundLine(image).c_str());
      if (status == 0) status = kTaskkillNotFoundExit;
    }
  }
  for (const int pid : request->pids) {
    if (!matched([pid](const TaskEntry& t) { return t.pid == pid; })) {
      std::fprintf(stderr, "%s\n", TaskkillNotFoundLine(std::to_string(pid)).c_str());
      if (status == 0) status = kTaskkillNotFoundExit;
    }
  }
  if (request->force) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline &&
           !std::all_of(ended.begin(), ended.end(), [](int pid) { return HasEnded(pid); })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::fflush(stdout);
  return status;
}
