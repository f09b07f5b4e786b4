// `OvBrimVPNService.exe -w CONFIG`: the tunnel executable on the Linux host. Runs Debian's
// openvpn on CONFIG in the TUN device that tapctl made for the client adapter, and prints the
// tunnel's events on standard output, one flushed line each (see ovpn_events.h). openvpn's own
// output goes to standard error when that is not our standard output, else nowhere. openvpn
// never outlives this program: it is killed with us
// (parent-death signal) and its process group is killed when we end.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/posix_backends.h"
#include "tools/hosttools/adapter_map.h"
#include "tools/hosttools/ovpn_events.h"

namespace {

using namespace brim::hosttools;
using Clock = std::chrono::steady_clock;

constexpr char kAdapterName[] = "Tarnwick ZTNA Client Adapter";
// Time openvpn gets to end on its own once asked before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Time openvpn gets to open its management socket.
constexpr auto kManagementWait = std::chrono::seconds(10);

void Emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// An error for the reader's log; worded so it matches none of the event texts.
int Fail(const std::string& message) {
  Emit("ERROR: " + message);
  return 2;
}

std::string FindOpenvpn() {
  if (::access("/usr/sbin/openvpn", X_OK) == 0) return "/usr/sbin/openvpn";
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  size_t start = 0;
  while (start < folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start);
    candidate += "/openvpn";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A private folder for the management socket (0700, so no other user can steer openvpn).
std::string MakePrivateDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (base.size() > 60) base = "/tmp";  // a socket path must stay short
  std::string pattern = base + "/brim-ovpn-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::vector<std::string> OpenvpnArgs(const std::string& openvpn, const std::string& config,
                                     const std::string& device, const std::string& socket) {
  return {openvpn,
          // Retry quickly; the configuration may still choose otherwise.
          "--connect-retry", "1", "5",
          // Options only the Windows client knows.
          "--ignore-unknown-option", "windows-driver", "block-outside-dns", "register-dns",
          "--config", config,
          // After the configuration, so these win.
          "--dev", device, "--dev-type", "tun", "--disable-dco",
          // The tunnel runs no scripts, whatever the configuration says.
          "--script-security", "1", "--management", socket, "unix", "--management-hold"};
}

// Whether standard error leads somewhere other than standard output. Where both share one pipe
// (the service's process layer joins them), openvpn's log must not go there: it carries text
// from the peer (certificate names, pushed options) that would be read as our events.
bool StderrIsSeparate() {
  struct stat out {};
  struct stat err {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev != err.st_dev || out.st_ino != err.st_ino;
}

pid_t StartOpenvpn(std::vector<std::string> args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int log_fd = StderrIsSeparate() ? STDERR_FILENO : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0 && log_fd != STDERR_FILENO && log_fd >= 0) ::close(log_fd);
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // we were already gone
  // Its output never reaches our standard output, where it could read as one of our events.
  if (log_fd < 0) ::_exit(127);
  ::dup2(log_fd, STDOUT_FILENO);
  ::dup2(log_fd, STDERR_FILENO);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): forked child
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Whether `pid` has exited (not reaped yet: its process group still exists).
bool Exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

class Runner {
 public:
  // `socket_watch` reports what is created in the socket's folder (-1: none, then the socket is
  // looked for every few milliseconds).
  Runner(std::string device, int signal_fd, int socket_watch)
      : translator_(std::move(device), kAdapterName),
        signal_fd_(signal_fd),
        socket_watch_(socket_watch) {}

  // Runs until openvpn has ended; true when that was asked for.
  bool Run(pid_t child, const std::string& socket_path) {
    child_ = child;
    const auto connect_deadline = Clock::now() + kManagementWait;
    while (!done_) {
      if (management_ == kNotConnected && !Exited(child_)) {
        management_ = ConnectUnix(socket_path);
        if (management_ >= 0) {
          SendAll(management_, "state on\nlog on\nhold release\n");
        } else if (Clock::now() > connect_deadline) {
          std::fprintf(stderr, "OvBrimVPNService: openvpn's management interface did not open\n");
          Stop();
        }
      }
      // openvpn holds until it is released through its management socket, so the wait for that
      // socket adds to the time the tunnel takes to come up: its creation is waited for, and
      // between its creation and openvpn's listen on it the connection is retried at once.
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {management_, POLLIN, 0}};
      int wait_ms = stop_deadline_ ? 100 : 1000;
      bool watching = false;
      if (management_ == kNotConnected) {
        watching = socket_watch_ >= 0 && !socket_seen_;
        if (watching) fds[1].fd = socket_watch_;
        wait_ms = watching ? 100 : (socket_seen_ ? 1 : 5);
      } else if (management_ == kClosed) {
        wait_ms = 5;
      }
      const nfds_t count = management_ >= 0 || watching ? 2 : 1;
      if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) != 0) OnSignal();
      if (watching && (fds[1].revents & POLLIN) != 0) socket_seen_ = DrainWatch();
      if (management_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        ReadManagement();
      if (stop_deadline_ && Clock::now() > *stop_deadline_) ::kill(-child_, SIGKILL);
      if (Exited(child_)) done_ = true;
    }
    ReadManagement();          // what openvpn said last
    ::kill(-child_, SIGKILL);  // anything left in its group; the group lives until the reap
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (management_ >= 0) ::close(management_);
    for (const auto& line : translator_.OnEnd()) Emit(line);
    return stop_requested_;
  }

 private:
  void Stop() {
    stop_requested_ = true;
    if (stop_deadline_) return;
    stop_deadline_ = Clock::now() + kStopGrace;
    if (management_ < 0 || !SendAll(management_, "signal SIGTERM\n")) ::kill(-child_, SIGTERM);
  }

  // True once something was created in the watched folder (only the socket is made there).
  bool DrainWatch() const {
    alignas(inotify_event) char events[4096];
    bool created = false;
    ssize_t n = 0;
    while ((n = ::read(socket_watch_, events, sizeof events)) > 0) created = true;
    return created;
  }

  void OnSignal() {
    signalfd_siginfo info{};
    while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo != SIGCHLD) Stop();
    }
  }

  void ReadManagement() {
    if (management_ < 0) return;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(management_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(management_);
          management_ = kClosed;  // openvpn is ending
        }
        break;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    size_t end;
    while ((end = buffer_.find('\n')) != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // openvpn holds again at every restart (a reconnection), not only at the start.
      if (line.starts_with(">HOLD:")) SendAll(management_, "hold release\n");
      for (const auto& out : translator_.OnManagementLine(line)) Emit(out);
    }
    // A line longer than any openvpn writes is dropped rather than kept growing.
    if (buffer_.size() > 65536) buffer_.clear();
  }

  OvpnEventTranslator translator_;
  int signal_fd_;
  int socket_watch_;
  bool socket_seen_ = false;
  static constexpr int kNotConnected = -1;
  static constexpr int kClosed = -2;
  pid_t child_ = -1;
  int management_ = kNotConnected;
  std::string buffer_;
  bool done_ = false;
  bool stop_requested_ = false;
  std::optional<Clock::time_point> stop_deadline_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-w") != 0) {
    return Fail("usage: OvBrimVPNService.exe -w CONFIG");
  }
  const std::string config = argv[2];
  if (::access(config.c_str(), R_OK) != 0) return Fail("cannot read configuration " + config);
  const std::string map_dir = AdapterMapDir(brim::platform::posix::DefaultHostRoot());
  const auto device = FindDevice(map_dir, kAdapterName);
  if (!device) return Fail(std::string("no TUN device for adapter \"") + kAdapterName + "\"");
  const std::string openvpn = FindOpenvpn();
  if (openvpn.empty()) return Fail("openvpn not found");

  // Signals arrive through a descriptor; blocked before the child exists so none is lost.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);  // NOLINT(concurrency-mt-unsafe): one thread
  const int signal_fd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) return Fail("signalfd failed");

  const std::string dir = MakePrivateDir();
  if (dir.empty()) return Fail("cannot make a private temporary folder");
  const std::string socket_path = dir + "/management.sock";
  // Watched before openvpn starts, so the socket's creation cannot be missed.
  int socket_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (socket_watch >= 0 && ::inotify_add_watch(socket_watch, dir.c_str(), IN_CREATE) < 0) {
    ::close(socket_watch);
    socket_watch = -1;
  }
  const pid_t child = StartOpenvpn(OpenvpnArgs(openvpn, config, *device, socket_path));
  if (child < 0) {
    if (socket_watch >= 0) ::close(socket_watch);
    ::rmdir(dir.c_str());
    return Fail("cannot start openvpn");
  }
  Runner runner(*device, signal_fd, socket_watch);
  const bool asked = runner.Run(child, socket_path);
  if (socket_watch >= 0) ::close(socket_watch);
  ::unlink(socket_path.c_str());
  ::rmdir(dir.c_str());
  return asked ? 0 : 1;
}
