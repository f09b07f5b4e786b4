// Backends of the platform seams for the Linux host. Windows-only facilities (registry, system
// drive) are emulated inside one folder, the host root: $BRIM_HOST_ROOT, by default "brim-host"
// under the system's temporary directory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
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

namespace brim::platform::posix {

// $BRIM_HOST_ROOT, or "<system temp>/brim-host" when unset or empty.
std::string DefaultHostRoot();

// The registry as a directory tree below "<root>/registry/HKLM":
//  - a key is a folder, its subkeys are subfolders; a value is a file named "@" + the value
//    name ("@" alone is the default value);
//  - names are stored as given, except that '%', '/', control characters, a leading '.' and a
//    leading '@' of a key name are written as %XX (uppercase hex), so no name can leave its
//    folder or look like a value; entries beginning with '.' are our temporary files;
//  - key and value names match without regard to (ASCII) case; new ones keep the caller's case;
//  - a value file holds the type name and a line feed, then the data: the raw bytes for REG_SZ
//    and REG_EXPAND_SZ, each string followed by a NUL byte for REG_MULTI_SZ, decimal text for
//    REG_DWORD. A script can write one with `printf 'REG_SZ\nWindows 7' > @ProductName` and
//    delete a key with `rm -rf` of its folder.
// On first use, keys the system reads from every Windows machine are created when absent:
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion" (ProductName "Windows 10 Pro",
// CurrentBuildNumber "19045") and "SOFTWARE\Microsoft\Cryptography" (MachineGuid from the
// machine-id file as a lowercase 8-4-4-4-12 GUID, or a random one when it cannot be read).
class PosixRegistry final : public Registry {
 public:
  explicit PosixRegistry(std::string host_root, std::string machine_id_file = "/etc/machine-id");
  Result<std::unique_ptr<RegistryKey>> OpenKey(const std::string& path) override;
  Result<std::unique_ptr<RegistryKey>> CreateKey(const std::string& path) override;
  Status DeleteTree(const std::string& path) override;

  const std::string& Root() const { return hive_; }

 private:
  void SeedOnce();
  Result<std::unique_ptr<RegistryKey>> Open(const std::string& path, bool create);

  std::string hive_;  // "<root>/registry/HKLM"
  std::string machine_id_file_;
  std::once_flag seeded_;
  // Serialises changes made through this object and its keys.
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

// Runs programs directly (no shell of ours). "cmd"/"cmd.exe" with "/c" runs the rest of the
// arguments and the raw tail, joined by blanks, as a `/bin/sh -c` script, or, when that script
// is only a program the shell would find and plain words, that program itself; other programs are
// looked up in the folders of $BRIM_TOOLS_PATH, then in "hosttools/" beside this executable,
// then on PATH (a Windows path is reduced to its file name; in each folder "x.exe" falls back to
// "x") and get the raw tail as their last argument. Children get those tool folders first on
// their PATH, so scripts find the same tools.
// Children whose handle was dropped while they ran: they keep running, as a Windows process does
// when its handle is closed. No thread waits for them; their exit status is collected at once if
// they have ended, else at the runner's next call, so none stays a zombie for long.
class LetGoChildren {
 public:
  void Add(int pid);
  void Reap();
  std::size_t Pending() const;

 private:
  mutable std::mutex mutex_;
  std::vector<int> pids_;
};

class PosixProcessRunner final : public ProcessRunner {
 public:
  PosixProcessRunner() = default;
  ~PosixProcessRunner() override;
  PosixProcessRunner(const PosixProcessRunner&) = delete;
  PosixProcessRunner& operator=(const PosixProcessRunner&) = delete;

  Result<ProcessOutput> Run(const Command& command) override;
  Result<int> StartDetached(const Command& command) override;
  Result<std::unique_ptr<RunningProcess>> Start(const Command& command) override;
  Result<std::vector<ProcessInfo>> ListProcesses() override;
  Result<bool> IsAlive(int pid) override;
  TextEncoding OutputEncoding() const override { return TextEncoding::kUtf8; }

  // Dropped children not yet reaped (tests).
  std::size_t LetGoPending() const { return let_go_->Pending(); }

 private:
  // Shared with the handles, which may outlive the runner.
  std::shared_ptr<LetGoChildren> let_go_ = std::make_shared<LetGoChildren>();
};

// The argument vector a command runs as on this host; an error when the program is not found.
Result<std::vector<std::string>> ResolveCommand(const Command& command);

// The host's "system drive" is the folder "<root>/C:", its temporary directory "<root>/tmp".
class PosixSystemInfo final : public SystemInfo {
 public:
  explicit PosixSystemInfo(std::string host_root);
  Result<std::string> HostName() override;
  std::string TempDir() override;
  Result<std::string> SystemDrive() override;
  std::optional<std::string> GetEnv(const std::string& name) override;
  Result<std::string> WorkingDir() override;
  int ProcessId() override;
  std::string ExecutableDir() override;
  Result<bool> IsInteractiveSession() override;
  std::string PathSeparator() override { return "/"; }

 private:
  std::string root_;
};

// SIGTERM and SIGINT stand for the service manager's stop. Run blocks both in the calling
// thread before it starts `start`, so every thread created from then on (the start task and
// whatever it starts) inherits the blocked mask and the signals reach Run's sigwait. Threads
// created earlier should block them too (or be started after Run), or a signal may end the
// process at once.
class PosixServiceDispatcher final : public ServiceDispatcher {
 public:
  Status Run(const std::string& service_name, std::function<void()> start,
             std::function<void()> stop) override;
  // No service manager follows the process here: its exit is the whole report.
  void ReportStopped() override {}
  // How long Run waits for the start task after `stop` before leaving it behind (default 0.5 s).
  void SetStartGrace(std::chrono::milliseconds grace) { grace_ = grace; }

 private:
  std::chrono::milliseconds grace_{500};
};

// A lock is the file "<root>/locks/<name>.lock" held with flock(2): the kernel lets go when the
// holder's descriptor closes, also when its process dies, and children never get the descriptor.
// The holder writes its process id into the file, which a refused Acquire names.
class PosixInstanceLocks final : public InstanceLocks {
 public:
  explicit PosixInstanceLocks(std::string host_root);
  Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& name) override;

 private:
  std::string root_;
};

// Adapters from getifaddrs and sysfs; DNS servers from resolv.conf (given to every adapter that
// is up, not loopback and has an IPv4 address); default gateways from the kernel route table.
// The file locations can be moved for tests.
// A TUN device that tapctl made for an adapter is reported under the adapter's name: the folder
// `adapter_map` holds one file per device, named as the device, holding the adapter name.
struct NetworkFiles {
  std::string sys_class_net = "/sys/class/net";
  std::string resolv_conf = "/etc/resolv.conf";
  std::string proc_net_route = "/proc/net/route";
  // Every interface's byte counters in one read (two sysfs files per interface otherwise).
  std::string proc_net_dev = "/proc/net/dev";
  std::string adapter_map{};  // empty: "<host root>/adapters"
};

// The counters of one interface by the name the adapter list gives it. Where they are read (the
// device's two sysfs files, held open) is kept until netlink reports a change of the links or
// the adapter map folder changes; the numbers themselves are read on every call. Without those
// notices (no netlink, no folder to watch) nothing is kept. Safe for concurrent use.
class InterfaceCounterReader {
 public:
  InterfaceCounterReader(std::string sys_class_net, std::string adapter_map);
  ~InterfaceCounterReader();
  InterfaceCounterReader(const InterfaceCounterReader&) = delete;
  InterfaceCounterReader& operator=(const InterfaceCounterReader&) = delete;

  Result<std::optional<InterfaceCounters>> Read(const std::string& name);

 private:
  struct Files;
  // Under mutex_: whether anything may have changed since the last look; sets watching_.
  bool TakeChanges();
  void Unwatch();
  // The open files of `name`; nullptr when there is no such interface.
  Result<std::shared_ptr<const Files>> Locate(const std::string& name) const;

  const std::string sys_class_net_;
  const std::string adapter_map_;
  std::mutex mutex_;
  int netlink_ = -1;  // link changes
  int inotify_ = -1;
  int watch_ = -1;  // the adapter map folder, or while it is missing its parent
  bool watching_ = false;
  bool tried_netlink_ = false;
  // Name -> its open files; nullptr: no such interface.
  std::map<std::string, std::shared_ptr<const Files>> kept_;
};

class PosixNetworkInfo final : public NetworkInfo {
 public:
  explicit PosixNetworkInfo(NetworkFiles files = {});
  Result<std::vector<NetAdapter>> Adapters() override;
  Status ProbeTcpListen(const std::string& host, int port) override;
  // From sysfs, named as Adapters() names them.
  Result<std::vector<InterfaceCounters>> Counters() override;
  // Through an InterfaceCounterReader made on first use.
  Result<std::optional<InterfaceCounters>> CountersOf(const std::string& name) override;
  // The adapter map and the kernel's name index, without listing the interfaces.
  Result<bool> AdapterExists(const std::string& name) override;
  // Built from the adapter list as Windows would describe each device: a TUN device made for
  // an adapter is "Wintun Userspace Tunnel", a wireless one "Wi-Fi ...", other Ethernet-framed
  // ones "Ethernet ..."; only adapters with an address count as TCP/IP-enabled.
  Result<std::optional<AdapterConfiguration>> AdapterConfigurationByIndex(
      int interface_index) override;
  // Linux keeps no system proxy settings beyond the environment: always direct.
  Result<std::optional<SystemProxy>> ProxyFor(const std::string& url,
                                              const std::string& scheme) override;
  // An unprivileged ICMP socket where the kernel allows it, else a raw one.
  Result<std::chrono::microseconds> Echo(const std::string& ipv4, uint16_t sequence,
                                         size_t payload_size,
                                         std::chrono::milliseconds timeout) override;
  Result<std::string> LocalAddressTowards(const std::string& ip, int port) override;

 private:
  std::string AdapterMapDir() const;

  NetworkFiles files_;
  std::once_flag reader_made_;
  std::unique_ptr<InterfaceCounterReader> reader_;
};

// Device name -> adapter name, from the files tapctl writes in `dir` (see NetworkFiles).
std::vector<std::pair<std::string, std::string>> ReadAdapterMap(const std::string& dir);

// Parsers of the files above, kept apart so tests can feed them text.
std::vector<std::string> ParseResolvConf(const std::string& text);
// Interface name -> default gateways (dotted IPv4) in table order.
std::vector<std::pair<std::string, std::string>> ParseRouteTable(const std::string& text);
// Interface byte counters in file order; nullopt when the text is not that table.
std::optional<std::vector<InterfaceCounters>> ParseNetDev(const std::string& text);

// CPU load from two /proc/stat samples, model from cpuinfo, memory from meminfo.
class PosixDeviceStats final : public DeviceStats {
 public:
  // `wait` lets the load's window pass (the thread's sleep unless given; a test moves its files
  // meanwhile).
  explicit PosixDeviceStats(std::string proc_root = "/proc",
                            std::function<void(std::chrono::milliseconds)> wait = {});
  Result<double> CpuLoad(std::chrono::milliseconds window) override;
  Result<std::string> CpuModel() override;
  Result<MemoryStats> Memory() override;
  Result<int> Bits() override;

 private:
  std::string proc_;
  std::function<void(std::chrono::milliseconds)> wait_;
};

// syslog(3) with the source as ident, facility LOG_DAEMON; info, warning and error map to
// LOG_INFO, LOG_WARNING and LOG_ERR. Where syslog goes (if anywhere) is the system's affair.
class PosixEventLog final : public EventLog {
 public:
  PosixEventLog() = default;
  ~PosixEventLog() override;
  PosixEventLog(const PosixEventLog&) = delete;
  PosixEventLog& operator=(const PosixEventLog&) = delete;
  Status Report(std::string_view source, EventKind kind, std::string_view message) override;

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> idents_;  // openlog keeps the pointer: they live as long
  const std::string* current_ = nullptr;
};

// This process from /proc/self (cmdline, task/*/stat) and glibc's allocator (mallinfo2,
// malloc_info). The proc root can be moved for tests.
class PosixProcessStats final : public ProcessStats {
 public:
  explicit PosixProcessStats(std::string proc_self = "/proc/self");
  Result<std::vector<std::string>> CommandLine() override;
  Result<std::vector<ThreadStat>> Threads() override;
  Result<HeapStats> Heap() override;

 private:
  std::string self_;
};

// Checks that TUN devices can be made here (the clone device opens read-write) and that the
// library file exists; it creates no device. The clone device can be moved for tests.
class PosixWintunLibrary final : public WintunLibrary {
 public:
  explicit PosixWintunLibrary(std::string tun_device = "/dev/net/tun");
  Status InstallDriver(const std::string& dll_path, const std::string& adapter_name) override;

 private:
  std::string tun_device_;
};

// One line of /proc/<pid>/task/<tid>/stat read into a thread ("tid (comm) S ..."); an error when
// the line is not of that form.
Result<ThreadStat> ParseTaskStat(const std::string& text);

}  // namespace brim::platform::posix
