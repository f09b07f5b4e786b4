// The Windows backends for the contract suites in tests/platform, run under Wine by the Windows
// build: each environment holds one backend and what a suite needs to drive it.
#pragma once

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32/win32_backends.h"
#include "tests/platform/service_scenario.h"
#include "tests/platform/temp_dir.h"

namespace brim::platform {

// ---- registry ----

// The system's HKLM is shared: every key of a test is made below a root of this process's own,
// removed before and after.
struct HostRegistryEnv {
  win32::Win32Registry registry;
  std::string root = "SOFTWARE\\BrimContract" + std::to_string(::GetCurrentProcessId()) + "\\";
  // REG_MULTI_SZ ends at its first empty string.
  static constexpr bool kMultiStringHoldsEmptyItems = false;
  HostRegistryEnv() { (void)registry.DeleteTree(root); }
  ~HostRegistryEnv() { (void)registry.DeleteTree(root); }
  HostRegistryEnv(const HostRegistryEnv&) = delete;
  HostRegistryEnv& operator=(const HostRegistryEnv&) = delete;
};

// ---- processes ----

// This test program's own path; its child modes (contract_main.cc) stand in for the shell tools
// the Linux host runs.
inline std::string SelfPath() {
  wchar_t path[MAX_PATH];
  const DWORD size = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return win32::Utf8(std::wstring_view(path, size));
}

inline Command ChildMode(std::vector<std::string> args) {
  args.insert(args.begin(), "--contract-child");
  return {SelfPath(), std::move(args)};
}

struct HostProcessEnv {
  win32::Win32ProcessRunner runner;
  testing::TempDir dir;  // what Writes' child writes: too long for a command line
  static Command Failing() { return ChildMode({"fail"}); }
  static Command Lines() { return ChildMode({"lines"}); }
  static Command Sleeper() { return ChildMode({"sleep"}); }
  static std::string SleeperImage() {
    const std::string self = SelfPath();
    return self.substr(self.find_last_of('\\') + 1);
  }
  // A child that makes these writes, in order, each to its stream, and exits with 0.
  Command Writes(const std::vector<std::pair<OutputStream, std::string>>& writes) {
    std::vector<std::string> mode = {"write"};
    for (const auto& [stream, bytes] : writes) {
      const std::string file = dir / std::to_string(written_++);
      testing::WriteFile(file, bytes);
      mode.push_back(stream == OutputStream::kErr ? "err" : "out");
      mode.push_back(file);
    }
    return ChildMode(std::move(mode));
  }
  int written_ = 0;
  // Each argument in brackets, then what follows them on the raw command line.
  static Command PrintArgs(const std::vector<std::string>& args) {
    std::vector<std::string> mode = {"printf", std::to_string(args.size())};
    mode.insert(mode.end(), args.begin(), args.end());
    return ChildMode(std::move(mode));
  }
  static int OwnPid() { return static_cast<int>(::GetCurrentProcessId()); }
  void Stop(int pid) {
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    ASSERT_NE(process, nullptr) << "OpenProcess " << pid << ": " << ::GetLastError();
    EXPECT_TRUE(::TerminateProcess(process, 1));
    ::CloseHandle(process);
  }
};

// ---- system information, network, device ----

struct HostSystemEnv {
  win32::Win32SystemInfo info;
  void SetEnv(const std::string& name, const std::string& value) {
    ASSERT_TRUE(::SetEnvironmentVariableW(win32::Wide(name).c_str(), win32::Wide(value).c_str()));
  }
};

// The machine's own adapters. Which DNS servers it has is not ours to set: the active adapters
// must agree with each other (under Wine every adapter gets the host's resolvers).
struct HostNetworkEnv {
  win32::Win32NetworkInfo network;
  std::vector<std::string> ExpectedDns(const std::vector<NetAdapter>& adapters) const {
    for (const auto& adapter : adapters) {
      if (adapter.up && !adapter.loopback && !adapter.ipv4.empty()) return adapter.dns_servers;
    }
    return {};
  }
  // The system names each adapter's servers itself (Wine gives the host's resolvers to every
  // adapter, loopback and down ones too).
  static constexpr bool kDnsOnlyOnActiveAdapters = false;
};

struct HostDeviceEnv {
  win32::Win32DeviceStats device;
};

// ---- process statistics ----

// A real thread with the given description that waits until the environment ends.
struct HostStatsEnv {
  win32::Win32ProcessStats stats;
  std::mutex mutex;
  std::condition_variable changed;
  bool named = false;
  bool done = false;
  std::vector<std::jthread> threads;

  // Windows tells no thread state.
  static constexpr bool kKnowsThreadState = false;
  void AddThread(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    ASSERT_NE(set_description, nullptr) << "no SetThreadDescription here";
    threads.emplace_back([this, name, set_description] {
      set_description(::GetCurrentThread(), win32::Wide(name).c_str());
      std::unique_lock lock(mutex);
      named = true;
      changed.notify_all();
      changed.wait(lock, [this] { return done; });
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return named; });
  }
  HostStatsEnv() = default;
  HostStatsEnv(const HostStatsEnv&) = delete;
  HostStatsEnv& operator=(const HostStatsEnv&) = delete;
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
  win32::Win32NetworkInfo info;
  SOCKET held = INVALID_SOCKET;
  HostProbeEnv() {
    WSADATA wsa{};
    EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  }
  HostProbeEnv(const HostProbeEnv&) = delete;
  HostProbeEnv& operator=(const HostProbeEnv&) = delete;
  ~HostProbeEnv() {
    if (held != INVALID_SOCKET) ::closesocket(held);
    ::WSACleanup();
  }
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return addr;
  }
  int FreePort() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = Loopback(0);
    (void)::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int length = sizeof(addr);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
    ::closesocket(s);
    return ::ntohs(addr.sin_port);
  }
  void Hold(int port) {
    held = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = Loopback(port);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(held, 1), 0);
  }
  // The system's words for it, after the operation's name.
  static void ExpectInUse(const Error& error) {
    EXPECT_EQ(error.code, WSAEADDRINUSE);
    EXPECT_EQ(error.message.rfind("bind: ", 0), 0u) << error.message;
    EXPECT_GT(error.message.size(), 6u) << error.message;
  }
};

// ---- text ----

// Wine 8 has no code page 54936.
inline bool HostHasGb18030() { return ::IsValidCodePage(54936) != 0; }

// ---- instance locks ----

// The namespace is the machine's: each name is this process's own. Another holder is a second
// backend object.
struct HostInstanceLockEnv {
  win32::Win32InstanceLocks locks;
  win32::Win32InstanceLocks other;
  static std::string Name(const std::string& base) {
    return base + "-" + std::to_string(::GetCurrentProcessId());
  }
};

// ---- service dispatcher ----

// Run needs the service manager: this program is registered as a service and started in the
// scenario's mode (contract_main.cc), noting into a journal file; the stop is the manager's.
struct HostServiceEnv {
  win32::Win32ServiceDispatcher dispatcher;

  static std::vector<std::string> JournalLines(const std::string& path) {
    std::ifstream in(testing::PathOf(path), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Bounded: a fresh Wine prefix starts services slowly (30 s).
  template <typename Done>
  static bool Within30s(Done done) {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      ::Sleep(50);
    }
    return done();
  }
  static bool Noted(const std::string& journal, const std::string& prefix) {
    for (const auto& line : JournalLines(journal)) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  static std::vector<std::string> RunScenario(testing::StartKind kind) {
    testing::TempDir dir;
    const std::string journal = dir / "journal.txt";
    const std::wstring name = L"BrimContractService" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring binary = L"\"" + win32::Wide(SelfPath()) + L"\" --contract-service \"" +
                                win32::Wide(journal) + L"\" " +
                                win32::Wide(testing::ModeName(kind)) + L" " + name;
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(manager, nullptr) << "OpenSCManagerW: " << ::GetLastError();
    if (manager == nullptr) return {};
    if (SC_HANDLE old = ::OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS)) {
      ::DeleteService(old);
      ::CloseServiceHandle(old);
    }
    SC_HANDLE service =
        ::CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                         binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(service, nullptr) << "CreateServiceW: " << ::GetLastError();
    if (service != nullptr) {
      EXPECT_TRUE(::StartServiceW(service, 0, nullptr)) << "StartServiceW: " << ::GetLastError();
      EXPECT_TRUE(Within30s([&] { return Noted(journal, testing::StopAfter(kind)); }));
      SERVICE_STATUS status{};
      EXPECT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &status));
      EXPECT_TRUE(Within30s([&] {
        return ::QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
      }));
      // The process notes Run's return after the manager has seen it stop.
      EXPECT_TRUE(Within30s([&] { return Noted(journal, "returned"); }));
      ::DeleteService(service);
      ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
    return JournalLines(journal);
  }

  // From this console program the dispatcher cannot reach the manager.
  static std::optional<std::pair<Status, bool>> RunThatCannotDispatch() {
    win32::Win32ServiceDispatcher console;
    bool started = false;
    Status status = console.Run(
        "BrimContractService", [&] { started = true; }, [] {});
    return std::make_pair(std::move(status), started);
  }
};

// ---- event log, Wintun ----

using HostEventLog = win32::Win32EventLog;

struct HostWintunEnv {
  win32::Win32WintunLibrary library;
  // The suite's library file is no DLL: the system refuses to load it.
  static bool CanInstall() { return false; }
};

}  // namespace brim::platform
