// Times a program from its start to its first output line (stdout or stderr) holding a text,
// the way tunnel_start_timer times the system: a clock read in this process, no shell between.
// Then asks the program to end (TERM), drains what it still says, and reaps it (KILL after the
// drain limit). Run by tunnel_connect.sh inside the client namespace, so that the namespace's
// entry is outside the time, as it is for the system.
//   usage: line_timer TIMEOUT_SECONDS TEXT LOG_FILE PROGRAM [ARGS...]
// Prints "ms X" once TEXT is seen; exit 0 only then. LOG_FILE gets every line with its
// milliseconds since the start, which shows where a slow run spent its time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn's environment

namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads `fd` until `deadline` or its end; hands every whole line to `on_line`, which returns
// true to stop. Returns false at the deadline, true at the end or when stopped.
template <typename OnLine>
bool ReadLines(int fd, Clock::time_point deadline, std::string& pending, OnLine on_line) {
  char chunk[4096];
  while (true) {
    pollfd waiter{fd, POLLIN, 0};
    const int ready = ::poll(&waiter, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end = pending.find('\n'); end != std::string::npos;
         end = pending.find('\n', start)) {
      const bool stop = on_line(std::string_view(pending).substr(start, end - start));
      start = end + 1;
      if (stop) {
        pending.erase(0, start);
        return true;
      }
    }
    pending.erase(0, start);
    // A line without end that grows without bound is cut where it stands.
    if (pending.size() > 65536) pending.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int timeout_seconds = argc > 4 ? std::atoi(argv[1]) : 0;
  if (timeout_seconds <= 0) {
    std::fprintf(stderr, "usage: line_timer TIMEOUT_SECONDS TEXT LOG_FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string_view text = argv[2];
  FILE* log = std::fopen(argv[3], "we");
  if (log == nullptr) {
    std::fprintf(stderr, "line_timer: cannot write %s\n", argv[3]);
    return 2;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);

  const auto start = Clock::now();
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[4], &actions, nullptr, argv + 4, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "line_timer: cannot start %s\n", argv[4]);
    return 2;
  }

  std::optional<double> found;
  std::string pending;
  ReadLines(out[0], start + std::chrono::seconds(timeout_seconds), pending,
            [&](std::string_view line) {
              const double ms = MillisSince(start);
              std::fprintf(log, "%8.1f %.*s\n", ms, static_cast<int>(line.size()), line.data());
              if (line.find(text) == std::string_view::npos) return false;
              found = ms;
              return true;
            });
  ::kill(child, SIGTERM);
  // Drains what it says while it ends, so it never blocks on a full pipe.
  if (!ReadLines(out[0], Clock::now() + std::chrono::seconds(6), pending, [&](std::string_view l) {
        std::fprintf(log, "%8.1f %.*s\n", MillisSince(start), static_cast<int>(l.size()), l.data());
        return false;
      })) {
    ::kill(child, SIGKILL);
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::fclose(log);
  if (!found) {
    std::fprintf(stderr, "line_timer: no \"%.*s\" from %s within %d s\n",
                 static_cast<int>(text.size()), text.data(), argv[4], timeout_seconds);
    return 1;
  }
  std::printf("ms %.1f\n", *found);
  return 0;
}
