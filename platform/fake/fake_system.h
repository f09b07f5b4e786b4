// System information, network and device statistics as plain settable data, and a service
// dispatcher whose stop the test triggers. By default they describe a 64-bit Windows machine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_stats.h"
#include "platform/network_info.h"
#include "platform/process_stats.h"
#include "platform/service_dispatcher.h"
#include "platform/system_info.h"

namespace brim::platform::fake {

class FakeSystemInfo final : public SystemInfo {
 public:
  void SetHostName(Result<std::string> name);
  void SetTempDir(std::string dir);
  void SetSystemDrive(Result<std::string> drive);
  void SetEnv(const std::string& name, std::optional<std::string> value);
  void SetWorkingDir(Result<std::string> dir);
  void SetProcessId(int pid);
  void SetExecutableDir(std::string dir);
  void SetInteractive(Result<bool> interactive);
  void SetPathSeparator(std::string separator);
  int SystemDriveCalls() const;

  Result<std::string> HostName() override;
  std::string TempDir() override;
  Result<std::string> SystemDrive() override;
  std::optional<std::string> GetEnv(const std::string& name) override;
  Result<std::string> WorkingDir() override;
  int ProcessId() override;
  std::string ExecutableDir() override;
  Result<bool> IsInteractiveSession() override;
  std::string PathSeparator() override;

 private:
  mutable std::mutex mutex_;
  Result<std::string> host_name_ = std::string("DESKTOP-TEST01");
  std::string temp_dir_ = "C:\\Windows\\TEMP";
  Result<std::string> system_drive_ = std::string("C:");
  std::map<std::string, std::string> env_;
  Result<std::string> working_dir_ = std::string("C:\\Windows\\system32");
  int pid_ = 1234;
  std::string executable_dir_ = "C:\\Program Files\\Brim";
  Result<bool> interactive_ = false;
  std::string separator_ = "\\";
  int system_drive_calls_ = 0;
};

// Run starts `start` on a task of its own and returns after the test calls TriggerStop (or
// the fake is destroyed) and `stop` has run. ReportStopped is counted.
class FakeServiceDispatcher final : public ServiceDispatcher {
 public:
  ~FakeServiceDispatcher() override;
  void SetRunFailure(std::optional<Error> error);
  // How long Run waits, after `stop`, for `start` to return before leaving it running.
  void SetStartGrace(std::chrono::milliseconds grace);

  void TriggerStop();
  // Blocks until Run has started the start task (false after `timeout`).
  bool WaitUntilRunning(std::chrono::milliseconds timeout);
  bool StartReturned() const;
  bool StopCalled() const;
  std::string ServiceName() const;
  int RunCalls() const;

  Status Run(const std::string& service_name, std::function<void()> start,
             std::function<void()> stop) override;
  void ReportStopped() override;
  int StoppedReports() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int stopped_reports_ = 0;
  std::optional<Error> run_failure_;
  std::chrono::milliseconds grace_{2000};
  bool running_ = false;
  bool stop_requested_ = false;
  bool stop_called_ = false;
  std::string service_name_;
  // Shared with the start task, which may outlive the fake when it never returns.
  struct StartTask {
    std::mutex mutex;
    std::condition_variable returned_changed;
    bool returned = false;
  };
  std::shared_ptr<StartTask> start_task_ = std::make_shared<StartTask>();
  int run_calls_ = 0;
};

class FakeNetworkInfo final : public NetworkInfo {
 public:
  void SetAdapters(std::vector<NetAdapter> adapters);
  void SetFailure(std::optional<Error> error);
  int Calls() const;
  Result<std::vector<NetAdapter>> Adapters() override;

  // ProbeTcpListen answers `error` for host:port from now on (nullopt: the port is free again).
  // Every other well-formed IPv4 address and port probes free.
  void SetListenFailure(const std::string& host, int port, std::optional<Error> error);
  // The host:port texts probed so far, in order.
  std::vector<std::string> ListenProbes() const;
  Status ProbeTcpListen(const std::string& host, int port) override;

  // The adapters' names and counters (the adapter failure answers here too).
  Result<std::vector<InterfaceCounters>> Counters() override;
  // By the adapters' names (the adapter failure answers here too); counted apart from Calls().
  Result<bool> AdapterExists(const std::string& name) override;
  int ExistsCalls() const;

  // Configurations by interface index; a failure answers every lookup.
  void SetConfigurations(std::vector<AdapterConfiguration> configurations);
  void SetConfigurationFailure(std::optional<Error> error);
  int ConfigurationCalls() const;
  Result<std::optional<AdapterConfiguration>> AdapterConfigurationByIndex(
      int interface_index) override;

  // The answer for one scheme ("http", "https", "socks"); unset schemes go direct.
  void SetProxy(const std::string& scheme, Result<std::optional<SystemProxy>> proxy);
  // The (url, scheme) pairs asked so far.
  std::vector<std::pair<std::string, std::string>> ProxyQueries() const;
  Result<std::optional<SystemProxy>> ProxyFor(const std::string& url,
                                              const std::string& scheme) override;

  // Echo answers: each call takes the next; when they run out, the last repeats (none given:
  // "request timed out").
  void SetEchoReplies(std::vector<Result<std::chrono::microseconds>> replies);
  std::vector<std::string> EchoTargets() const;
  Result<std::chrono::microseconds> Echo(const std::string& ipv4, uint16_t sequence,
                                         size_t payload_size,
                                         std::chrono::milliseconds timeout) override;

  void SetLocalAddress(Result<std::string> address);
  Result<std::string> LocalAddressTowards(const std::string& ip, int port) override;

 private:
  mutable std::mutex mutex_;
  std::vector<AdapterConfiguration> configurations_;
  std::optional<Error> configuration_failure_;
  int configuration_calls_ = 0;
  std::map<std::string, Result<std::optional<SystemProxy>>> proxies_;
  std::vector<std::pair<std::string, std::string>> proxy_queries_;
  std::vector<Result<std::chrono::microseconds>> echo_replies_;
  size_t echo_next_ = 0;
  std::vector<std::string> echo_targets_;
  Result<std::string> local_address_ = MakeError("connect: Network is unreachable");
  std::vector<NetAdapter> adapters_;
  std::optional<Error> failure_;
  int calls_ = 0;
  int exists_calls_ = 0;
  std::map<std::string, Error> listen_failures_;
  std::vector<std::string> listen_probes_;
};

class FakeDeviceStats final : public DeviceStats {
 public:
  void SetCpuLoad(Result<double> load);
  void SetCpuModel(Result<std::string> model);
  void SetMemory(Result<MemoryStats> memory);
  void SetBits(Result<int> bits);
  // Whether CpuLoad sleeps for the window asked (off: it only records it).
  void SetSleepForWindow(bool sleep);
  std::vector<std::chrono::milliseconds> CpuWindows() const;

  Result<double> CpuLoad(std::chrono::milliseconds window) override;
  Result<std::string> CpuModel() override;
  Result<MemoryStats> Memory() override;
  Result<int> Bits() override;

 private:
  mutable std::mutex mutex_;
  Result<double> cpu_load_ = 12.5;
  Result<std::string> cpu_model_ = std::string("Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
  Result<MemoryStats> memory_ = MemoryStats{8ULL << 30, 2ULL << 30};
  Result<int> bits_ = 64;
  bool sleep_ = false;
  std::vector<std::chrono::milliseconds> windows_;
};

// This process as the test describes it; each answer can be a failure.
class FakeProcessStats final : public ProcessStats {
 public:
  void SetCommandLine(Result<std::vector<std::string>> args);
  void SetThreads(Result<std::vector<ThreadStat>> threads);
  void SetHeap(Result<HeapStats> heap);

  Result<std::vector<std::string>> CommandLine() override;
  Result<std::vector<ThreadStat>> Threads() override;
  Result<HeapStats> Heap() override;

 private:
  mutable std::mutex mutex_;
  Result<std::vector<std::string>> args_ =
      std::vector<std::string>{"C:\\Program Files\\Brim\\brimcore.exe"};
  Result<std::vector<ThreadStat>> threads_ = std::vector<ThreadStat>{{1, "main", "running"}};
  Result<HeapStats> heap_ = HeapStats{1 << 20, 512 << 10, 256 << 10, ""};
};

}  // namespace brim::platform::fake
