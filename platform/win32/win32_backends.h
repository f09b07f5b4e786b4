// Backends of the platform seams for Windows. Text crosses the seam as UTF-8 and is UTF-16 inside.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_stats.h"
#include "platform/event_log.h"
#include "platform/instance_lock.h"
#include "platform/network_info.h"
#include "platform/process.h"
#include "platform/process_stats.h"
#include "platform/registry.h"
#include "platform/service_dispatcher.h"
#include "platform/system_info.h"
#include "platform/wintun.h"

namespace brim::platform::win32 {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);
// The system's message for an error number, in UTF-8, without the trailing line break.
std::string ErrorText(unsigned long code);
// "<what>: <system message>" with the code kept (ERROR_FILE_NOT_FOUND is kNotFound).
Error SystemError(const std::string& what, unsigned long code);

// HKEY_LOCAL_MACHINE, always the 64-bit view.
class Win32Registry final : public Registry {
 public:
  Result<std::unique_ptr<RegistryKey>> OpenKey(const std::string& path) override;
  Result<std::unique_ptr<RegistryKey>> CreateKey(const std::string& path) override;
  Status DeleteTree(const std::string& path) override;
};

// CreateProcessW with the command line quoted in one place (command_line.h); each child runs in
// a job object so a time limit or Kill ends the whole tree.
class Win32ProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> Run(const Command& command) override;
  Result<int> StartDetached(const Command& command) override;
  Result<std::unique_ptr<RunningProcess>> Start(const Command& command) override;
  Result<std::vector<ProcessInfo>> ListProcesses() override;
  Result<bool> IsAlive(int pid) override;
  TextEncoding OutputEncoding() const override { return TextEncoding::kGb18030; }

 private:
  std::atomic<uint64_t> pipes_{0};  // tells apart the names of the pipes it makes
};

class Win32SystemInfo final : public SystemInfo {
 public:
  Result<std::string> HostName() override;
  std::string TempDir() override;
  Result<std::string> SystemDrive() override;
  std::optional<std::string> GetEnv(const std::string& name) override;
  Result<std::string> WorkingDir() override;
  int ProcessId() override;
  std::string ExecutableDir() override;
  Result<bool> IsInteractiveSession() override;
  std::string PathSeparator() override { return "\\"; }
};

// StartServiceCtrlDispatcherW for one service: start pending, then running (stop, shutdown,
// pause/continue accepted) before `start` runs on a thread of its own; pause and continue only
// change the reported state; interrogate re-reports the state twice 100 ms apart; stop and
// shutdown report stop pending, call `stop` and wait for it, report stopped. ReportStopped
// reports stopped at once while Run runs; the service's status lives in this object.
class Win32ServiceDispatcher final : public ServiceDispatcher {
 public:
  Win32ServiceDispatcher();
  ~Win32ServiceDispatcher() override;
  Win32ServiceDispatcher(const Win32ServiceDispatcher&) = delete;
  Win32ServiceDispatcher& operator=(const Win32ServiceDispatcher&) = delete;

  Status Run(const std::string& service_name, std::function<void()> start,
             std::function<void()> stop) override;
  void ReportStopped() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A lock is the named mutex "Global\<name>", one for the whole machine across sessions: it
// exists while a handle to it is open, and the system closes the handle when its process ends.
// Handles are never inherited by children.
class Win32InstanceLocks final : public InstanceLocks {
 public:
  Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& name) override;
};

// GetAdaptersAddresses with gateways, counters from GetIfEntry2; the adapter configuration from
// the same listing (the data WMI's class reports); proxies through WinHTTP; echo through
// IcmpSendEcho.
class Win32NetworkInfo final : public NetworkInfo {
 public:
  Result<std::vector<NetAdapter>> Adapters() override;
  Status ProbeTcpListen(const std::string& host, int port) override;
  Result<std::vector<InterfaceCounters>> Counters() override;
  // The row of the interface last found under `name` (kept by its LUID) read again while its
  // alias still is that name; otherwise the table searched as Counters() does.
  Result<std::optional<InterfaceCounters>> CountersOf(const std::string& name) override;
  // By interface alias (the adapters' friendly name) through the IP Helper API.
  Result<bool> AdapterExists(const std::string& name) override;
  Result<std::optional<AdapterConfiguration>> AdapterConfigurationByIndex(
      int interface_index) override;
  Result<std::optional<SystemProxy>> ProxyFor(const std::string& url,
                                              const std::string& scheme) override;
  Result<std::chrono::microseconds> Echo(const std::string& ipv4, uint16_t sequence,
                                         size_t payload_size,
                                         std::chrono::milliseconds timeout) override;
  Result<std::string> LocalAddressTowards(const std::string& ip, int port) override;

 private:
  std::mutex mutex_;
  std::map<std::string, uint64_t> luids_;  // name -> NET_LUID value
};

// GetCommandLineW split by CommandLineToArgvW; the threads of this process from a Toolhelp
// snapshot (names from GetThreadDescription where the system has it; Windows tells no state);
// the process heap walked with HeapWalk.
class Win32ProcessStats final : public ProcessStats {
 public:
  Result<std::vector<std::string>> CommandLine() override;
  Result<std::vector<ThreadStat>> Threads() override;
  Result<HeapStats> Heap() override;
};

// LoadLibraryEx of the library file by its full path, WintunCreateAdapter and
// WintunCloseAdapter looked up in it, FreeLibrary after.
class Win32WintunLibrary final : public WintunLibrary {
 public:
  Status InstallDriver(const std::string& dll_path, const std::string& adapter_name) override;
};

// GetSystemTimes, GlobalMemoryStatusEx, the processor name from the registry.
class Win32DeviceStats final : public DeviceStats {
 public:
  Result<double> CpuLoad(std::chrono::milliseconds window) override;
  Result<std::string> CpuModel() override;
  Result<MemoryStats> Memory() override;
  Result<int> Bits() override;
};

// The Application event log: RegisterEventSourceW once per source name, ReportEventW with
// the message as the event's one string; the sources are deregistered with the object.
class Win32EventLog final : public EventLog {
 public:
  Win32EventLog() = default;
  ~Win32EventLog() override;
  Win32EventLog(const Win32EventLog&) = delete;
  Win32EventLog& operator=(const Win32EventLog&) = delete;
  Status Report(std::string_view source, EventKind kind, std::string_view message) override;

 private:
  std::mutex mutex_;
  std::map<std::string, void*, std::less<>> sources_;  // source name -> event source handle
};

}  // namespace brim::platform::win32
