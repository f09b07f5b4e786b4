#include "tools/gatewaysim/vpn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace brim::gatewaysim {
namespace {

constexpr size_t kTailLines = 200;
constexpr std::string_view kReadyLine = "Initialization Sequence Completed";

// Takes the address in host order, as Ipv4Net keeps it, and swaps it to network order for
// inet_ntop.
std::string Dotted(uint32_t address) {
  in_addr addr{htonl(address)};
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &addr, text.data(), text.size());
  return text.data();
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For 24 the shift
// is 8, giving 0xFFFFFF00, or 255.255.255.0.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Creates `path` with mode 0600 (never following or reusing an existing file) and writes `text`.
Status WritePrivateFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return MakeError("cannot create " + path + ": " + ErrnoText(errno), errno);
  size_t done = 0;
  // write may accept only part of the text, so the loop goes on from the first unwritten byte.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return MakeError("cannot write " + path + ": " + ErrnoText(err), err);
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error may surface only at close, so its result counts as well.
  if (::close(fd) != 0) return MakeError("cannot write " + path, errno);
  return {};
}

// Expects a status as filled in by waitpid. A child whose exec failed leaves with code 127 and
// reads "exit status 127".
std::string DescribeExit(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended (status " + std::to_string(status) + ")";
}

}  // namespace

std::string Ipv4Net::AddressText() const { return Dotted(address); }
std::string Ipv4Net::MaskText() const { return Dotted(MaskOf(prefix)); }
// Does no range check: the caller keeps the offset inside the network.
std::string Ipv4Net::HostText(uint32_t offset) const { return Dotted(address + offset); }

Result<Ipv4Net> ParseIpv4Net(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return MakeError("not a network (ADDRESS/PREFIX): " + text);
  in_addr addr{};
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &addr) != 1) {
    return MakeError("not an IPv4 network: " + text);
  }
  std::string prefix_text = text.substr(slash + 1);
  // At most two digits, all decimal, means stoi below can neither throw nor overflow.
  if (prefix_text.empty() || prefix_text.size() > 2 ||
      prefix_text.find_first_not_of("0123456789") != std::string::npos) {
    return MakeError("bad prefix length: " + text);
  }
  int prefix = std::stoi(prefix_text);
  if (prefix > 32) return MakeError("bad prefix length: " + text);
  Ipv4Net net{ntohl(addr.s_addr), prefix};
  if ((net.address & ~MaskOf(prefix)) != 0) {
    return MakeError("host bits set in network " + text + " (use " +
                     Dotted(net.address & MaskOf(prefix)) + "/" + prefix_text + ")");
  }
  return net;
}

Status CheckVpnOptions(const VpnOptions& options) {
  in_addr host{};
  if (inet_pton(AF_INET, options.host.c_str(), &host) != 1) {
    return MakeError("the VPN server needs an IPv4 host address, not " + options.host);
  }
  if (options.port == 0) return MakeError("the VPN server needs a UDP port");
  auto net = ParseIpv4Net(options.network);
  if (!net.ok()) return net.error();
  // openvpn's server mode wants room for itself and a pool.
  if (net->prefix < 8 || net->prefix > 29) {
    return MakeError("the tunnel network must be /8 to /29: " + options.network);
  }
  // Application networks may have any prefix from 0 to 32; only the tunnel network is limited
  // further.
  for (const auto& app : options.app_networks) {
    auto parsed = ParseIpv4Net(app);
    if (!parsed.ok()) return parsed.error();
  }
  return {};
}

std::string RenderServerConfig(const VpnOptions& options, const std::string& dir) {
  auto net = ParseIpv4Net(options.network).value_or(Ipv4Net{});
  std::string c;
  c += "# gatewaysim VPN server\n";
  c += "proto udp\n";
  c += "local " + options.host + "\n";
  c += "port " + std::to_string(options.port) + "\n";
  c += "dev tun\n";
  c += "topology subnet\n";
  c += "server " + net.AddressText() + " " + net.MaskText() + "\n";
  for (const auto& app : options.app_networks) {
    auto parsed = ParseIpv4Net(app).value_or(Ipv4Net{});
    c += "push \"route " + parsed.AddressText() + " " + parsed.MaskText() + "\"\n";
  }
  // Short keepalive so a client notices a lost server within seconds; the exit notice tells
  // clients at once when the server is stopped.
  c += "keepalive 1 4\n";
  c += "explicit-exit-notify 1\n";
  c += "ca " + dir + "/ca.pem\n";
  c += "cert " + dir + "/server.pem\n";
  c += "key " + dir + "/server.key\n";
  // No Diffie-Hellman parameter file is needed, because key exchange uses elliptic curves.
  c += "dh none\n";
  // The trailing 0 is the key direction; the client has to use 1 with the same key.
  c += "tls-auth " + dir + "/ta.key 0\n";
  c += "cipher AES-256-GCM\n";
  c += "data-ciphers AES-256-GCM\n";
  c += "verb 3\n";
  return c;
}

std::string FirstClientAddress(const VpnOptions& options) {
  auto net = ParseIpv4Net(options.network).value_or(Ipv4Net{});
  return net.HostText(2);  // .1 is the server's
}

void FillTokenReply(const VpnOptions& options, const VpnPki& pki,
                    ::protocol::AuthTokenResp& reply) {
  reply.set_vpnclientcert(pki.client_cert);
  reply.set_vpnclientkey(pki.client_key);
  reply.set_vpnservercacert(pki.ca_cert);
  reply.set_vpnservertakey(pki.ta_key);
  auto* config = reply.mutable_config();
  config->set_gwaddress(options.host + ":" + std::to_string(options.port));
  config->set_clientaddress(FirstClientAddress(options));
  std::string apps;
  for (const auto* list : {&options.app_networks, &options.app_names}) {
    for (const auto& app : *list) {
      if (!apps.empty()) apps += ",";
      apps += app;
    }
  }
  config->set_apps(apps);
}

struct VpnServer::Impl {
  explicit Impl(VpnOptions opts) : options(std::move(opts)) {}

  VpnOptions options;
  VpnPki pki;
  std::string dir;
  std::string config_path;

  mutable std::mutex mutex;
  // Serves both directions: it tells WaitReady about state changes and wakes a supervisor that has
  // no child to poll.
  mutable std::condition_variable changed;
  State state;
  bool restart_requested = false;
  std::deque<std::string> tail;
  std::jthread supervisor;

  // Supervisor-thread only.
  pid_t child = -1;
  int out_fd = -1;
  // Output after the last newline, kept until the rest of its line arrives.
  std::string partial;

  // Must be called with no child running. On failure child stays -1, so Run idles until the next
  // restart request.
  void Spawn() {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of openvpn. The dup2 copies on 1 and 2 do
    // not inherit that flag and survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      Record("gatewaysim: cannot make a pipe for openvpn");
      return;
    }
    // The argument array is built before fork, because allocating memory in the child of a
    // threaded process could deadlock.
    std::vector<std::string> args = {options.openvpn, "--config", config_path};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec. The death signal follows this (supervisor)
      // thread, which lives as long as the server object.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the simulator died between fork and prctl, no death signal would ever come. A changed
      // parent pid reveals that case.
      if (::getppid() != parent) ::_exit(1);
      ::setpgid(0, 0);
      // Gives openvpn an empty stdin instead of the simulator's own.
      int null_fd = ::open("/dev/null", O_RDONLY);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execv(argv[0], argv.data());
      // Goes into the pipe, so the supervisor records it like a line from openvpn.
      static constexpr char kFailed[] = "gatewaysim: cannot run openvpn\n";
      (void)!::write(2, kFailed, sizeof(kFailed) - 1);
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      Record("gatewaysim: cannot fork openvpn");
      return;
    }
    ::setpgid(pid, pid);  // also here, so a kill of the group right after fork cannot miss
    child = pid;
    out_fd = fds[0];
    partial.clear();
    std::lock_guard lock(mutex);
    state.pid = pid;
    state.ready = false;
    // Counts successful forks, including those whose exec then fails.
    ++state.starts;
    changed.notify_all();
  }

  void Record(const std::string& line) {
    // Called before the mutex is taken, so the callback may call state() or OutputTail() without
    // deadlocking.
    if (options.on_line) options.on_line(line);
    std::lock_guard lock(mutex);
    tail.push_back(line);
    while (tail.size() > kTailLines) tail.pop_front();
    // Searched for anywhere in the line, since openvpn may put a timestamp in front.
    if (line.find(kReadyLine) != std::string::npos) {
      state.ready = true;
      changed.notify_all();
    }
  }

  // Reads what the child wrote; false at end of output.
  bool Drain() {
    std::array<char, 4096> buffer{};
    ssize_t n = ::read(out_fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // Zero means that no process holds the write end any more.
    if (n <= 0) return false;
    partial.append(buffer.data(), static_cast<size_t>(n));
    size_t start = 0;
    // With "ab\ncd" buffered, "ab" is recorded, start becomes 3 and "cd" stays for the next read.
    for (size_t end = partial.find('\n'); end != std::string::npos;
         end = partial.find('\n', start)) {
      Record(partial.substr(start, end - start));
      start = end + 1;
    }
    partial.erase(0, start);
    return true;
  }

  // Waits for the child to end, up to `grace`; then kills its group.
  void Reap(std::chrono::milliseconds grace) {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + grace;
    pid_t done = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so 0 after the loop means the
    // grace period ran out.
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      ::kill(-child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ::close(out_fd);
    out_fd = -1;
    // Tells Run and EndChild that there is nothing left to poll or signal.
    child = -1;
    std::lock_guard lock(mutex);
    state.pid = -1;
    state.ready = false;
    ++state.exits;
    state.last_exit = DescribeExit(status);
    changed.notify_all();
  }

  // Asks the whole process group to end and allows three seconds before Reap kills it. Does
  // nothing without a child.
  void EndChild() {
    if (child < 0) return;
    ::kill(-child, SIGTERM);
    Reap(std::chrono::seconds(3));
  }

  void Run(const std::stop_token& stop) {
    Spawn();
    while (!stop.stop_requested()) {
      bool restart = false;
      {
        std::lock_guard lock(mutex);
        restart = restart_requested;
        restart_requested = false;
      }
      if (restart) {
        EndChild();
        Spawn();
      }
      if (child < 0) {
        std::unique_lock lock(mutex);
        ++state.idle_rounds;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      pollfd pfd{out_fd, POLLIN, 0};
      int ready = ::poll(&pfd, 1, 100);
      if (ready > 0 && !Drain()) Reap(std::chrono::seconds(2));
    }
    EndChild();
  }
};

VpnServer::VpnServer(VpnOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

VpnServer::~VpnServer() {
  // The child has to be gone before its files are removed.
  Stop();
  if (!impl_->dir.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

Status VpnServer::Start() {
  if (auto checked = CheckVpnOptions(impl_->options); !checked.ok()) return checked;
  // Reports a missing program here, rather than as a child that exits with 127.
  if (::access(impl_->options.openvpn.c_str(), X_OK) != 0) {
    return MakeError("openvpn is not installed at " + impl_->options.openvpn +
                     " (Debian package openvpn)");
  }
  auto pki = MakeVpnPki();
  if (!pki.ok()) return pki.error();
  impl_->pki = std::move(pki.value());

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/gatewaysim-vpn.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return MakeError("cannot make a folder for the VPN server: " + ErrnoText(errno), errno);
  }
  // Stored before any file is written, so the destructor also cleans up after a failed Start.
  impl_->dir = pattern;  // mkdtemp makes it 0700
  impl_->config_path = impl_->dir + "/server.conf";
  const auto& p = impl_->pki;
  const std::string config = RenderServerConfig(impl_->options, impl_->dir);
  // The client certificate and key are not written, as only FillTokenReply hands them out.
  const std::vector<std::pair<std::string, const std::string*>> files = {
      {"ca.pem", &p.ca_cert},
      {"server.pem", &p.server_cert},
      {"server.key", &p.server_key},
      {"ta.key", &p.ta_key},
      {"server.conf", &config}};
  for (const auto& [name, text] : files) {
    if (auto written = WritePrivateFile(impl_->dir + "/" + name, *text); !written.ok()) {
      return written;
    }
  }
  // The thread holds a plain pointer to Impl, so it must be joined before Impl goes away; the
  // destructor does so through Stop. Spawn runs on this thread, and WaitReady tells when openvpn
  // is up.
  impl_->supervisor =
      std::jthread([impl = impl_.get()](const std::stop_token& stop) { impl->Run(stop); });
  return {};
}

// Only leaves a request and returns before the old child has ended. Without a running supervisor
// it has no effect.
void VpnServer::Restart() {
  std::lock_guard lock(impl_->mutex);
  impl_->restart_requested = true;
  impl_->changed.notify_all();
}

// May be called repeatedly or before Start, because a joined or never started thread is not
// joinable. The join lasts until the child is reaped.
void VpnServer::Stop() {
  if (impl_->supervisor.joinable()) {
    impl_->supervisor.request_stop();
    impl_->changed.notify_all();
    impl_->supervisor.join();
  }
}

const VpnPki& VpnServer::pki() const { return impl_->pki; }
const VpnOptions& VpnServer::options() const { return impl_->options; }
std::string VpnServer::dir() const { return impl_->dir; }

VpnServer::State VpnServer::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

// Returns false on timeout. A child that exits does not end the wait early.
bool VpnServer::WaitReady(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->state.ready; });
}

std::vector<std::string> VpnServer::OutputTail() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->tail.begin(), impl_->tail.end()};
}

}  // namespace brim::gatewaysim
