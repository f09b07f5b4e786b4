// Processes on the Linux host: posix_spawn with each child in a process group of its own, so a
// time limit or Kill ends the child together with everything it started.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "platform/output_lines.h"
#include "platform/posix/posix_backends.h"
#include "platform/strings.h"

extern char** environ;

namespace brim::platform::posix {

namespace {

Error ErrnoError(const std::string& what, int err) {
  return MakeError(what + ": " + std::generic_category().message(err),
                   err == ENOENT ? kNotFound : err);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Splits a ':'-separated folder list. An empty entry would mean the working directory; a
// service does not run programs from there.
std::vector<std::string> SplitFolders(const std::string& list) {
  std::vector<std::string> folders;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) folders.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing here sets env
  return (value != nullptr && *value != '\0') ? value : fallback;
}

// "<folder of this executable>/hosttools", where the build puts the host's stand-ins for
// Windows tools; empty when there is no such folder.
const std::string& HostToolsDir() {
  static const std::string dir = [] {
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0) return std::string();
    std::string exe(target, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return std::string();
    std::string candidate = exe.substr(0, slash) + "/hosttools";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return candidate;
  }();
  return dir;
}

// Folders that come before PATH for Windows tool names: $BRIM_TOOLS_PATH, then hosttools/.
std::vector<std::string> ToolFolders() {
  std::vector<std::string> folders = SplitFolders(EnvOr("BRIM_TOOLS_PATH", ""));
  if (!HostToolsDir().empty()) folders.push_back(HostToolsDir());
  return folders;
}

// Looks `name` up folder by folder; in each, "x.exe" falls back to "x" unless `exact`, which
// looks as the shell does.
std::optional<std::string> SearchPath(const std::string& name, bool exact = false) {
  std::vector<std::string> folders = ToolFolders();
  for (auto& folder : SplitFolders(EnvOr("PATH", "/usr/local/bin:/usr/bin:/bin"))) {
    folders.push_back(std::move(folder));
  }
  std::vector<std::string> names{name};
  if (!exact && name.size() > 4 && AsciiLower(name).ends_with(".exe")) {
    names.push_back(name.substr(0, name.size() - 4));
  }
  for (const auto& folder : folders) {
    for (const auto& candidate_name : names) {
      std::string candidate = folder;
      candidate += '/';
      candidate += candidate_name;
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// The environment children start with: ours, with the tool folders put first on PATH so that a
// "cmd.exe /c" script finds the same tools the process layer does.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  std::string path = EnvOr("PATH", "/usr/local/bin:/usr/bin:/bin");
  const std::vector<std::string> folders = ToolFolders();
  std::string first;
  for (const auto& folder : folders) {
    first += folder;
    first += ':';
  }
  path.insert(0, first);
  bool path_set = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("PATH=")) {
      if (!path_set) env.push_back("PATH=" + path);
      path_set = true;
    } else {
      env.emplace_back(text);
    }
  }
  if (!path_set) env.push_back("PATH=" + path);
  return env;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd = std::exchange(other.fd, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Status MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return Ok();
}

Result<Fd> OpenDevNull(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return ErrnoError("/dev/null", errno);
  return Fd(fd);
}

std::vector<char*> ArgvPointers(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (auto& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts argv[0] in a new process group with the given standard streams. Signal mask and
// dispositions are reset: the service host blocks SIGTERM/SIGINT in its threads, and children
// must not inherit that.
Result<pid_t> Spawn(std::vector<std::string> argv, const std::string& working_dir, int in, int out,
                    int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // Nothing else of ours reaches the child: a socket it inherited (the resolver's port, the
  // management connection) would stay open for as long as the child lives.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto pointers = ArgvPointers(argv);
  std::vector<std::string> env = ChildEnvironment();
  auto env_pointers = ArgvPointers(env);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, pointers[0], &actions, &attr, pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError("cannot start " + argv[0], rc);
  return pid;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is there without blocking; false once the writer side is closed.
bool ReadAvailable(int fd, std::string& sink) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

class PosixRunningProcess final : public RunningProcess {
 public:
  PosixRunningProcess(pid_t pid, Fd out, Fd err, std::shared_ptr<LetGoChildren> let_go)
      : pid_(pid), let_go_(std::move(let_go)) {
    streams_[0].fd = std::move(out);
    streams_[1].fd = std::move(err);
  }
  ~PosixRunningProcess() override {
    for (auto& stream : streams_) stream.fd.Reset();
    std::lock_guard lock(wait_mutex_);
    if (!reaped_) let_go_->Add(pid_);
  }

  int Pid() const override { return pid_; }

  bool ReadLine(OutputLine& line) override {
    while (true) {
      for (auto& stream : streams_) {
        if (stream.lines.Next(line)) return true;
      }
      pollfd fds[2];
      Stream* polled[2];
      nfds_t count = 0;
      for (auto& stream : streams_) {
        if (stream.fd.fd < 0) continue;
        polled[count] = &stream;
        fds[count++] = {stream.fd.fd, POLLIN, 0};
      }
      if (count == 0) return false;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        for (auto& stream : streams_) stream.fd.Reset();
        return false;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents != 0) ReadOnce(*polled[i]);
      }
    }
  }

  Result<int> Wait() override {
    std::lock_guard lock(wait_mutex_);
    if (!reaped_) {
      int status = 0;
      pid_t rc;
      while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      if (rc < 0) return ErrnoError("wait for process " + std::to_string(pid_), errno);
      exit_code_ = ExitCodeOf(status);
      reaped_ = true;
    }
    return exit_code_;
  }

  void Kill() override {
    // reaped_ is read without the lock: Wait may hold it while blocked. Once reaped, the id may
    // belong to someone else, so it is not signalled any more.
    if (!reaped_.load()) ::kill(-pid_, SIGKILL);
  }

 private:
  struct Stream {
    explicit Stream(OutputStream which) : lines(which) {}
    Fd fd;  // closed at its end
    LineSplitter lines;
  };

  // One read of a stream that poll found ready; its end closes it.
  static void ReadOnce(Stream& stream) {
    char chunk[4096];
    const ssize_t n = ::read(stream.fd.fd, chunk, sizeof chunk);
    if (n > 0) {
      stream.lines.Feed(std::string_view(chunk, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      stream.fd.Reset();
    }
  }

  pid_t pid_;
  Stream streams_[2] = {Stream(OutputStream::kOut), Stream(OutputStream::kErr)};
  std::mutex wait_mutex_;
  std::atomic<bool> reaped_{false};
  int exit_code_ = -1;
  std::shared_ptr<LetGoChildren> let_go_;
};

// True when `pid` has ended and its status was collected (or it is not our child any more).
bool Reaped(pid_t pid) {
  int status = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return rc != 0;
}

// Whether the file is a binary program. Scripts stay the shell's: it runs one without "#!" as a
// script of its own, and reports a missing interpreter as it reports a missing program.
bool IsBinaryProgram(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[4] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == 4 && std::memcmp(head,
                               "\x7f"
                               "ELF",
                               4) == 0;
}

// The words of a "cmd /c" script that the shell would run as one program with plain arguments,
// unchanged: only characters the shell gives no meaning, no variable assignment up front, no
// builtin or reserved word first; nullopt otherwise.
std::optional<std::vector<std::string>> PlainWords(std::string_view script) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._/:=@%+,-";
  // dash's builtins and reserved words made of plain characters.
  constexpr std::string_view kShellWords[] = {
      ".",      "alias",   "bg",    "break", "case",   "cd",   "chdir",   "command",  "continue",
      "do",     "done",    "echo",  "elif",  "else",   "esac", "eval",    "exec",     "exit",
      "export", "false",   "fc",    "fg",    "fi",     "for",  "getopts", "hash",     "if",
      "in",     "jobs",    "kill",  "local", "printf", "pwd",  "read",    "readonly", "return",
      "set",    "shift",   "test",  "then",  "times",  "trap", "true",    "type",     "ulimit",
      "umask",  "unalias", "unset", "until", "wait",   "while"};
  std::vector<std::string> words;
  size_t start = 0;
  while (start < script.size()) {
    if (script[start] == ' ') {
      ++start;
      continue;
    }
    size_t end = script.find(' ', start);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view word = script.substr(start, end - start);
    if (word.find_first_not_of(kPlain) != std::string_view::npos) return std::nullopt;
    words.emplace_back(word);
    start = end;
  }
  if (words.empty() || words[0].find('=') != std::string::npos) return std::nullopt;
  for (std::string_view shell_word : kShellWords) {
    if (words[0] == shell_word) return std::nullopt;
  }
  return words;
}

}  // namespace

void LetGoChildren::Add(int pid) {
  if (Reaped(pid)) return;
  std::lock_guard lock(mutex_);
  pids_.push_back(pid);
}

void LetGoChildren::Reap() {
  std::lock_guard lock(mutex_);
  std::erase_if(pids_, [](int pid) { return Reaped(pid); });
}

std::size_t LetGoChildren::Pending() const {
  std::lock_guard lock(mutex_);
  return pids_.size();
}

PosixProcessRunner::~PosixProcessRunner() { let_go_->Reap(); }

Result<std::vector<std::string>> ResolveCommand(const Command& command) {
  std::string program = command.program;
  // A Windows path ("C:\Windows\System32\sc.exe") names a tool by its file name here.
  if (const size_t slash = program.rfind('\\'); slash != std::string::npos) {
    program = program.substr(slash + 1);
  }
  if (program.empty()) return MakeError("no program given", kNotFound);
  const std::string lower = AsciiLower(program);
  if ((lower == "cmd" || lower == "cmd.exe") && !command.args.empty() &&
      AsciiLower(command.args[0]) == "/c") {
    // cmd reads the rest of its command line as one script.
    std::string script;
    for (size_t i = 1; i < command.args.size(); ++i) {
      if (i > 1) script.push_back(' ');
      script += command.args[i];
    }
    if (command.raw_tail) {
      if (command.args.size() > 1) script.push_back(' ');
      script += *command.raw_tail;
    }
    // A lone binary with plain arguments runs without the shell, which would only find and start
    // it; one the shell would not find is left to it, so it fails as it would.
    if (auto words = PlainWords(script)) {
      // A relative path would be the child's working directory's to resolve.
      const std::string& name = words->front();
      auto path = name.find('/') == std::string::npos             ? SearchPath(name, /*exact=*/true)
                  : name.front() == '/' && IsExecutableFile(name) ? std::optional(name)
                                                                  : std::nullopt;
      if (path && IsBinaryProgram(*path)) {
        words->front() = *path;
        return std::move(*words);
      }
    }
    return std::vector<std::string>{"/bin/sh", "-c", script};
  }
  std::optional<std::string> path;
  if (program.find('/') != std::string::npos) {
    if (IsExecutableFile(program)) path = program;
  } else {
    path = SearchPath(program);
  }
  if (!path) return MakeError("program not found: " + command.program, kNotFound);
  std::vector<std::string> argv{*path};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  // No command-line text here: the tail arrives as the one argument it would be on Windows.
  if (command.raw_tail) argv.push_back(*command.raw_tail);
  return argv;
}

Result<ProcessOutput> PosixProcessRunner::Run(const Command& command) {
  let_go_->Reap();
  if (command.stop.stop_requested()) {
    ProcessOutput none;
    none.stopped = true;
    return none;
  }
  auto argv = ResolveCommand(command);
  if (!argv) return argv.error();
  auto null_in = OpenDevNull(O_RDONLY);
  if (!null_in) return null_in.error();
  Fd out_read, out_write, err_read, err_write;
  if (auto s = MakePipe(out_read, out_write); !s) return s.error();
  if (auto s = MakePipe(err_read, err_write); !s) return s.error();
  auto pid = Spawn(std::move(*argv), command.working_dir, null_in->fd, out_write.fd, err_write.fd);
  if (!pid) return pid.error();
  out_write.Reset();
  err_write.Reset();
  null_in->Reset();
  ::fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.fd, F_SETFL, O_NONBLOCK);

  ProcessOutput result;
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      command.timeout ? std::optional(Clock::now() + *command.timeout) : std::nullopt;
  bool out_open = true;
  bool err_open = true;
  bool reaped = false;
  int status = 0;
  // Both pipes are read together so a child filling one of them never blocks. The loop also
  // ends when the child itself has exited and its output is drained, even if a grandchild it
  // left behind still holds the pipes open.
  while (out_open || err_open) {
    // Seen within one poll slice; the group is ended here, while the child is not yet reaped.
    if (command.stop.stop_requested()) {
      ::kill(-*pid, SIGKILL);
      result.stopped = true;
      break;
    }
    int wait_ms = 50;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        ::kill(-*pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count() + 1));
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (out_open) fds[count++] = {out_read.fd, POLLIN, 0};
    if (err_open) fds[count++] = {err_read.fd, POLLIN, 0};
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      ::kill(-*pid, SIGKILL);
      break;
    }
    if (out_open) out_open = ReadAvailable(out_read.fd, result.out);
    if (err_open) err_open = ReadAvailable(err_read.fd, result.err);
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      reaped = true;
      if (out_open) ReadAvailable(out_read.fd, result.out);
      if (err_open) ReadAvailable(err_read.fd, result.err);
      break;
    }
  }
  if (!reaped) {
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (result.timed_out || result.stopped) {
    ReadAvailable(out_read.fd, result.out);
    ReadAvailable(err_read.fd, result.err);
    result.exit_code = -1;
  } else {
    result.exit_code = ExitCodeOf(status);
  }
  return result;
}

Result<int> PosixProcessRunner::StartDetached(const Command& command) {
  auto resolved = ResolveCommand(command);
  if (!resolved) return resolved.error();
  std::vector<std::string> argv = std::move(*resolved);
  auto pointers = ArgvPointers(argv);
  std::vector<std::string> env = ChildEnvironment();
  auto env_pointers = ArgvPointers(env);
  const char* dir = command.working_dir.empty() ? nullptr : command.working_dir.c_str();
  Fd status_read, status_write;
  if (auto s = MakePipe(status_read, status_write); !s) return s.error();
  // What the two forked processes tell the parent; each report is one atomic pipe write.
  struct Report {
    int kind;
    int value;
  };
  constexpr int kChildPid = 1;
  constexpr int kExecErrno = 2;
  constexpr int kForkErrno = 3;

  // Double fork: the program runs as an orphan in a session of its own, so nothing waits for it
  // and it leaves no zombie here. Between fork and exec only async-signal-safe calls are made.
  const pid_t middle = ::fork();
  if (middle < 0) return ErrnoError("fork", errno);
  if (middle == 0) {
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);  // NOLINT(concurrency-mt-unsafe): forked child
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO) ::close(null_fd);
      }
      // As for every child: nothing of ours but the status pipe, which closes on exec.
      const auto keep = static_cast<unsigned>(status_write.fd);
      if (keep > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, keep - 1, 0);
      ::close_range(keep + 1, ~0U, 0);
      Report failure{kExecErrno, 0};
      if (dir != nullptr && ::chdir(dir) != 0) {
        failure.value = errno;
      } else {
        ::execve(pointers[0], pointers.data(), env_pointers.data());
        failure.value = errno;
      }
      (void)!::write(status_write.fd, &failure, sizeof failure);
      ::_exit(127);
    }
    const Report started = child < 0 ? Report{kForkErrno, errno} : Report{kChildPid, child};
    (void)!::write(status_write.fd, &started, sizeof started);
    ::_exit(child < 0 ? 1 : 0);
  }
  status_write.Reset();
  // Reports arrive in either order; the pipe reaches its end when the program has been
  // executed (the descriptor closes on exec) and the middle process has exited.
  pid_t child = -1;
  int failure = 0;
  Report report{};
  size_t got = 0;
  while (true) {
    const ssize_t n =
        ::read(status_read.fd, reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got < sizeof report) continue;
    got = 0;
    if (report.kind == kChildPid) {
      child = report.value;
    } else {
      failure = report.value;
    }
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (failure != 0) return ErrnoError("cannot start " + argv[0], failure);
  if (child <= 0) return MakeError("cannot start " + argv[0]);
  return static_cast<int>(child);
}

Result<std::unique_ptr<RunningProcess>> PosixProcessRunner::Start(const Command& command) {
  let_go_->Reap();
  auto argv = ResolveCommand(command);
  if (!argv) return argv.error();
  auto null_in = OpenDevNull(O_RDONLY);
  if (!null_in) return null_in.error();
  Fd out_read, out_write, err_read, err_write;
  if (auto s = MakePipe(out_read, out_write); !s) return s.error();
  if (auto s = MakePipe(err_read, err_write); !s) return s.error();
  auto pid = Spawn(std::move(*argv), command.working_dir, null_in->fd, out_write.fd, err_write.fd);
  if (!pid) return pid.error();
  return std::unique_ptr<RunningProcess>(std::make_unique<PosixRunningProcess>(
      *pid, std::move(out_read), std::move(err_read), let_go_));
}

Result<std::vector<ProcessInfo>> PosixProcessRunner::ListProcesses() {
  let_go_->Reap();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ErrnoError("cannot list /proc", errno);
  std::vector<ProcessInfo> list;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    std::string comm;
    std::ifstream comm_file(base + "/comm");
    if (!comm_file || !std::getline(comm_file, comm)) continue;  // gone meanwhile
    ProcessInfo info;
    info.pid = static_cast<int>(pid);
    info.image_name = comm;
    char target[4096];
    const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string exe(target, static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
      const size_t slash = exe.rfind('/');
      const std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
      if (!name.empty()) info.image_name = name;
    }
    list.push_back(std::move(info));
  }
  ::closedir(proc);
  return list;
}

Result<bool> PosixProcessRunner::IsAlive(int pid) {
  let_go_->Reap();
  if (pid <= 0) return false;  // 0 and negatives would address process groups
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(); it is not alive.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!stat || !std::getline(stat, content)) return true;
  const size_t paren = content.rfind(')');
  if (paren != std::string::npos && paren + 2 < content.size()) {
    const char state = content[paren + 2];
    if (state == 'Z' || state == 'X') return false;
  }
  return true;
}

}  // namespace brim::platform::posix
