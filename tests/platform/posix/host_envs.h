// This host's backends for the contract suites in tests/platform: each environment holds one
// backend and what a suite needs to drive it. The Windows build has its own (../win32).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/posix_backends.h"
#include "tests/platform/service_scenario.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {

// ---- registry ----

struct HostRegistryEnv {
  testing::TempDir dir;
  posix::PosixRegistry registry{dir.path(), dir / "machine-id"};
  // Every key of a test is made below this; the tree in `dir` is this test's alone.
  std::string root;
  static constexpr bool kMultiStringHoldsEmptyItems = true;
};

// ---- processes ----

// The programs the process contract runs, as this host has them.
struct HostProcessEnv {
  posix::PosixProcessRunner runner;
  static Command Failing() {
    return {"sh", {"-c", "printf 'to out'; printf 'to err' >&2; exit 3"}, {}, {}};
  }
  static Command Lines() {
    return {"sh", {"-c", "printf 'first\\nsecond line\\n\\nlast'; exit 5"}, {}, {}};
  }
  static Command Sleeper() { return {"sleep", {"30"}}; }
  static std::string SleeperImage() { return "sleep"; }
  // A child that makes these writes, in order, each to its stream, and exits with 0.
  static Command Writes(const std::vector<std::pair<OutputStream, std::string>>& writes) {
    Command command{"sh",
                    {"-c",
                     "while [ $# -gt 1 ]; do if [ \"$1\" = err ]; then printf %s \"$2\" >&2; "
                     "else printf %s \"$2\"; fi; shift 2; done",
                     "sh"}};
    for (const auto& [stream, bytes] : writes) {
      command.args.emplace_back(stream == OutputStream::kErr ? "err" : "out");
      command.args.push_back(bytes);
    }
    return command;
  }
  // printf with "[%s]" as its format: each argument, and the raw tail, in brackets.
  static Command PrintArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "[%s]");
    return {"printf", std::move(args)};
  }
  static int OwnPid() { return ::getpid(); }
  void Stop(int pid) { ::kill(pid, SIGKILL); }
};

// ---- system information, network, device ----

struct HostSystemEnv {
  testing::TempDir root;
  posix::PosixSystemInfo info{root.path()};
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
};

inline const char kHostResolvConf[] =
    "# generated\n"
    "search corp.example\n"
    "nameserver 10.0.0.53\n"
    "nameserver   fe80::1%eth0  \n"
    "nameserver 10.0.0.53\n"
    "nameserver not-an-address\n"
    ";nameserver 1.1.1.1\n"
    "nameserver 8.8.4.4\n";

inline const char kHostRoutes[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth1\t00000000\t0200000A\t0001\t0\t0\t600\t00000000\t0\t0\t0\n"
    "broken line\n";

// The machine's interfaces with a resolver file of our own, so the DNS servers are known.
struct HostNetworkEnv {
  testing::TempDir dir;
  posix::PosixNetworkInfo network{[this] {
    testing::WriteFile(dir / "resolv.conf", kHostResolvConf);
    testing::WriteFile(dir / "route", kHostRoutes);
    return posix::NetworkFiles{"/sys/class/net", dir / "resolv.conf", dir / "route"};
  }()};
  std::vector<std::string> ExpectedDns(const std::vector<NetAdapter>& /*adapters*/) const {
    return {"10.0.0.53", "fe80::1", "8.8.4.4"};
  }
  // The resolver file goes to the adapters in use, none else.
  static constexpr bool kDnsOnlyOnActiveAdapters = true;
};

struct HostDeviceEnv {
  posix::PosixDeviceStats device;
};

// ---- process statistics ----

// A real thread of the given name that waits until the environment ends.
struct HostStatsEnv {
  posix::PosixProcessStats stats;
  std::mutex mutex;
  std::condition_variable changed;
  bool named = false;
  bool done = false;
  std::vector<std::jthread> threads;

  static constexpr bool kKnowsThreadState = true;
  void AddThread(const std::string& name) {
    threads.emplace_back([this, name] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      std::unique_lock lock(mutex);
      named = true;
      changed.notify_all();
      changed.wait(lock, [this] { return done; });
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return named; });
  }
  ~HostStatsEnv() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
};

// ---- listen probe ----

struct HostProbeEnv {
  posix::PosixNetworkInfo info;
  int held = -1;
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t length = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  void Hold(int port) {
    held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(port);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(held, 1), 0);
  }
  static void ExpectInUse(const Error& error) {
    EXPECT_EQ(error.message, "bind: Address already in use");
  }
  ~HostProbeEnv() {
    if (held >= 0) ::close(held);
  }
};

// ---- text ----

// iconv knows GB18030 whole.
inline bool HostHasGb18030() { return true; }

// ---- instance locks ----

// Another holder on the same host: a second backend over the same host root.
struct HostInstanceLockEnv {
  testing::TempDir root;
  posix::PosixInstanceLocks locks{root.path()};
  posix::PosixInstanceLocks other{root.path()};
  static std::string Name(const std::string& base) { return base; }
};

// ---- service dispatcher ----

// The service manager's stop here is SIGTERM. It goes to Run's own thread, which blocks it
// until it waits for it, so no other thread of the test runner can take it.
struct HostServiceEnv {
  posix::PosixServiceDispatcher dispatcher;
  static std::vector<std::string> RunScenario(testing::StartKind kind) {
    posix::PosixServiceDispatcher fresh;
    return testing::RunInProcess(fresh, kind, [](std::thread& run) {
      // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): blocked there, Run waits for it
      ::pthread_kill(run.native_handle(), SIGTERM);
    });
  }
  // Nothing here stands between the process and its stop signals.
  static std::optional<std::pair<Status, bool>> RunThatCannotDispatch() { return std::nullopt; }
};

// ---- event log, Wintun ----

using HostEventLog = posix::PosixEventLog;

struct HostWintunEnv {
  posix::PosixWintunLibrary library;
  // Whether a library file of ours installs here: TUN devices must be makeable.
  static bool CanInstall() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
};

}  // namespace brim::platform
