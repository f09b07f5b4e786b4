/*
 * Holds scripted answers for questions about the system, network, device and process. Tests store
 * a value, an error or a list, and the matching query returns a copy under the object's mutex;
 * several queries also count calls or record arguments. The service dispatcher is the exception,
 * as it has behaviour of its own: Run starts a thread, blocks until TriggerStop, calls the stop
 * callback and then gives the start thread a limited time to return.
 */
#include "platform/fake/fake_system.h"

#include <algorithm>

namespace brim::platform::fake {

// Takes a Result, so the same setter scripts either a name or an error.
void FakeSystemInfo::SetHostName(Result<std::string> name) {
  std::lock_guard lock(mutex_);
  host_name_ = std::move(name);
}
void FakeSystemInfo::SetTempDir(std::string dir) {
  std::lock_guard lock(mutex_);
  temp_dir_ = std::move(dir);
}
void FakeSystemInfo::SetSystemDrive(Result<std::string> drive) {
  std::lock_guard lock(mutex_);
  system_drive_ = std::move(drive);
}
// nullopt removes the variable, while an empty string leaves it set and empty; GetEnv tells the
// two apart.
void FakeSystemInfo::SetEnv(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  if (value) {
    env_[name] = *value;
  } else {
    env_.erase(name);
  }
}
void FakeSystemInfo::SetWorkingDir(Result<std::string> dir) {
  std::lock_guard lock(mutex_);
  working_dir_ = std::move(dir);
}
void FakeSystemInfo::SetProcessId(int pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
}
void FakeSystemInfo::SetExecutableDir(std::string dir) {
  std::lock_guard lock(mutex_);
  executable_dir_ = std::move(dir);
}
void FakeSystemInfo::SetInteractive(Result<bool> interactive) {
  std::lock_guard lock(mutex_);
  interactive_ = std::move(interactive);
}
void FakeSystemInfo::SetPathSeparator(std::string separator) {
  std::lock_guard lock(mutex_);
  separator_ = std::move(separator);
}
int FakeSystemInfo::SystemDriveCalls() const {
  std::lock_guard lock(mutex_);
  return system_drive_calls_;
}

Result<std::string> FakeSystemInfo::HostName() {
  std::lock_guard lock(mutex_);
  return host_name_;
}
std::string FakeSystemInfo::TempDir() {
  std::lock_guard lock(mutex_);
  return temp_dir_;
}
Result<std::string> FakeSystemInfo::SystemDrive() {
  std::lock_guard lock(mutex_);
  // Counted even when the scripted answer is an error.
  ++system_drive_calls_;
  return system_drive_;
}
std::optional<std::string> FakeSystemInfo::GetEnv(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Names match exactly, case included.
  auto it = env_.find(name);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}
Result<std::string> FakeSystemInfo::WorkingDir() {
  std::lock_guard lock(mutex_);
  return working_dir_;
}
int FakeSystemInfo::ProcessId() {
  std::lock_guard lock(mutex_);
  return pid_;
}
std::string FakeSystemInfo::ExecutableDir() {
  std::lock_guard lock(mutex_);
  return executable_dir_;
}
Result<bool> FakeSystemInfo::IsInteractiveSession() {
  std::lock_guard lock(mutex_);
  return interactive_;
}
std::string FakeSystemInfo::PathSeparator() {
  std::lock_guard lock(mutex_);
  return separator_;
}

// Wakes a Run that is still waiting for its stop.
FakeServiceDispatcher::~FakeServiceDispatcher() { TriggerStop(); }

void FakeServiceDispatcher::SetRunFailure(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  run_failure_ = std::move(error);
}
void FakeServiceDispatcher::SetStartGrace(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  grace_ = grace;
}
// The request stays set, as nothing here clears it: made before Run, it lets Run go straight on to
// the stop callback.
void FakeServiceDispatcher::TriggerStop() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  changed_.notify_all();
}
// Returns whether Run is in its waiting phase, true at once if it already is, false if the timeout
// passes first. It says nothing about how far the start callback has come.
bool FakeServiceDispatcher::WaitUntilRunning(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return running_; });
}
// Reads under the task's own mutex, the one the start thread sets the flag under.
bool FakeServiceDispatcher::StartReturned() const {
  std::lock_guard lock(start_task_->mutex);
  return start_task_->returned;
}
bool FakeServiceDispatcher::StopCalled() const {
  std::lock_guard lock(mutex_);
  return stop_called_;
}
std::string FakeServiceDispatcher::ServiceName() const {
  std::lock_guard lock(mutex_);
  return service_name_;
}
void FakeServiceDispatcher::ReportStopped() {
  std::lock_guard lock(mutex_);
  ++stopped_reports_;
}
int FakeServiceDispatcher::StoppedReports() const {
  std::lock_guard lock(mutex_);
  return stopped_reports_;
}
int FakeServiceDispatcher::RunCalls() const {
  std::lock_guard lock(mutex_);
  return run_calls_;
}

// Blocks the caller for the whole life of the service, so a test usually calls it on a thread of
// its own. Both callbacks may be empty.
Status FakeServiceDispatcher::Run(const std::string& service_name, std::function<void()> start,
                                  std::function<void()> stop) {
  {
    std::lock_guard lock(mutex_);
    ++run_calls_;
    service_name_ = service_name;
    // Leaves before the thread exists, so neither callback runs; the call and the service name are
    // recorded all the same.
    if (run_failure_) return *run_failure_;
  }
  auto task = start_task_;
  // Captures the task pointer and not this, so a thread that is later detached touches nothing of
  // the dispatcher when it finishes.
  std::thread start_task([task, start = std::move(start)] {
    if (start) start();
    std::lock_guard lock(task->mutex);
    task->returned = true;
    task->returned_changed.notify_all();
  });
  std::unique_lock lock(mutex_);
  running_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return stop_requested_; });
  // The stop callback runs unlocked, since it may call methods that take mutex_, such as
  // ReportStopped; holding the lock would deadlock.
  lock.unlock();
  if (stop) stop();
  lock.lock();
  // Set after the callback has returned, so StopCalled means the stop is complete, not merely
  // begun.
  stop_called_ = true;
  running_ = false;
  // The real start task often occupies its thread for good; it is left running if it does not
  // return in time, as the process would simply end.
  const auto grace = grace_;
  // Released before the task's mutex is taken, so the two are never held together and other
  // threads can query the dispatcher during the grace period.
  lock.unlock();
  std::unique_lock task_lock(task->mutex);
  const bool returned =
      task->returned_changed.wait_for(task_lock, grace, [&task] { return task->returned; });
  task_lock.unlock();
  // A std::thread destroyed while joinable ends the program, so one of the two must happen. Join
  // is chosen once the callback is known to be over and the wait will be short.
  if (returned) {
    start_task.join();
  } else {
    start_task.detach();
  }
  return Ok();
}

void FakeNetworkInfo::SetAdapters(std::vector<NetAdapter> adapters) {
  std::lock_guard lock(mutex_);
  adapters_ = std::move(adapters);
}
void FakeNetworkInfo::SetFailure(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}
int FakeNetworkInfo::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
Result<std::vector<NetAdapter>> FakeNetworkInfo::Adapters() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so failed queries count too.
  ++calls_;
  if (failure_) return *failure_;
  return adapters_;
}

void FakeDeviceStats::SetCpuLoad(Result<double> load) {
  std::lock_guard lock(mutex_);
  cpu_load_ = std::move(load);
}
void FakeDeviceStats::SetCpuModel(Result<std::string> model) {
  std::lock_guard lock(mutex_);
  cpu_model_ = std::move(model);
}
void FakeDeviceStats::SetMemory(Result<MemoryStats> memory) {
  std::lock_guard lock(mutex_);
  memory_ = std::move(memory);
}
void FakeDeviceStats::SetBits(Result<int> bits) {
  std::lock_guard lock(mutex_);
  bits_ = std::move(bits);
}
void FakeDeviceStats::SetSleepForWindow(bool sleep) {
  std::lock_guard lock(mutex_);
  sleep_ = sleep;
}
std::vector<std::chrono::milliseconds> FakeDeviceStats::CpuWindows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}
// Records the window before any sleep, so a test can see that a measurement has begun while it is
// still under way.
Result<double> FakeDeviceStats::CpuLoad(std::chrono::milliseconds window) {
  bool sleep = false;
  {
    std::lock_guard lock(mutex_);
    windows_.push_back(window);
    sleep = sleep_;
  }
  // Sleeps without the lock, so setters are not held up. The load is read afterwards, and a value
  // set during the window is the one returned.
  if (sleep) std::this_thread::sleep_for(window);
  std::lock_guard lock(mutex_);
  return cpu_load_;
}
Result<std::string> FakeDeviceStats::CpuModel() {
  std::lock_guard lock(mutex_);
  return cpu_model_;
}
Result<MemoryStats> FakeDeviceStats::Memory() {
  std::lock_guard lock(mutex_);
  return memory_;
}
Result<int> FakeDeviceStats::Bits() {
  std::lock_guard lock(mutex_);
  return bits_;
}

namespace {

// Dotted-quad IPv4 text, as inet_pton takes it: four decimal parts of 0..255.
bool IsIpv4Text(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  // The bound includes the end so that a trailing dot is caught: after "1.2.3." the next round
  // finds no digits and refuses the text. Empty text fails the same way.
  while (i <= text.size()) {
    size_t digits = 0;
    int value = 0;
    // Stops after four digits, which is enough to see that a part is too long and keeps value at
    // 9999 or less, far from overflow.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    // Refuses an empty part, "1234" by its length and "256" by its value.
    if (digits == 0 || digits > 3 || value > 255) return false;
    // "01" is refused while a lone "0" passes.
    if (digits > 1 && text[i - digits] == '0') return false;  // inet_pton refuses leading zeros
    ++parts;
    if (i == text.size()) break;
    // A fourth part must end the text, so "1.2.3.4.5" fails at its fourth dot.
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

}  // namespace

void FakeNetworkInfo::SetListenFailure(const std::string& host, int port,
                                       std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  const std::string key = host + ":" + std::to_string(port);
  if (error) {
    listen_failures_[key] = std::move(*error);
  } else {
    listen_failures_.erase(key);
  }
}

std::vector<std::string> FakeNetworkInfo::ListenProbes() const {
  std::lock_guard lock(mutex_);
  return listen_probes_;
}

// Opens no socket: a valid address succeeds unless a failure was set for it. Port 0 is accepted.
Status FakeNetworkInfo::ProbeTcpListen(const std::string& host, int port) {
  std::lock_guard lock(mutex_);
  const std::string key = host + ":" + std::to_string(port);
  // Recorded before validation, so refused addresses appear in ListenProbes too.
  listen_probes_.push_back(key);
  if (port < 0 || port > 65535 || !IsIpv4Text(host))
    return MakeError("bind: invalid address " + key);
  if (auto found = listen_failures_.find(key); found != listen_failures_.end()) {
    return found->second;
  }
  return Ok();
}

// Derived from the scripted adapters, so the counters and Adapters cannot disagree. SetFailure
// fails this, Adapters and AdapterExists alike.
Result<std::vector<InterfaceCounters>> FakeNetworkInfo::Counters() {
  std::lock_guard lock(mutex_);
  if (failure_) return *failure_;
  std::vector<InterfaceCounters> counters;
  for (const auto& adapter : adapters_) {
    counters.push_back({adapter.name, adapter.bytes_received, adapter.bytes_sent});
  }
  return counters;
}

Result<bool> FakeNetworkInfo::AdapterExists(const std::string& name) {
  std::lock_guard lock(mutex_);
  ++exists_calls_;
  if (failure_) return *failure_;
  // Compares names with case. An absent adapter is a successful false, not an error.
  return std::any_of(adapters_.begin(), adapters_.end(),
                     [&name](const NetAdapter& adapter) { return adapter.name == name; });
}

int FakeNetworkInfo::ExistsCalls() const {
  std::lock_guard lock(mutex_);
  return exists_calls_;
}

void FakeNetworkInfo::SetConfigurations(std::vector<AdapterConfiguration> configurations) {
  std::lock_guard lock(mutex_);
  configurations_ = std::move(configurations);
}
// Separate from SetFailure, so configuration lookups can fail while adapter lists still work, and
// the reverse.
void FakeNetworkInfo::SetConfigurationFailure(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  configuration_failure_ = std::move(error);
}
int FakeNetworkInfo::ConfigurationCalls() const {
  std::lock_guard lock(mutex_);
  return configuration_calls_;
}
Result<std::optional<AdapterConfiguration>> FakeNetworkInfo::AdapterConfigurationByIndex(
    int interface_index) {
  std::lock_guard lock(mutex_);
  ++configuration_calls_;
  if (configuration_failure_) return *configuration_failure_;
  // If two configurations carry the same index, the first one is returned.
  for (const auto& configuration : configurations_) {
    if (configuration.interface_index == interface_index)
      return std::optional<AdapterConfiguration>(configuration);
  }
  // An unknown index is a success holding nothing, which callers must tell apart from an error.
  return std::optional<AdapterConfiguration>();
}

void FakeNetworkInfo::SetProxy(const std::string& scheme,
                               Result<std::optional<SystemProxy>> proxy) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier answer for the scheme and, unlike operator[], does not need Result to be
  // default constructible.
  proxies_.insert_or_assign(scheme, std::move(proxy));
}
std::vector<std::pair<std::string, std::string>> FakeNetworkInfo::ProxyQueries() const {
  std::lock_guard lock(mutex_);
  return proxy_queries_;
}
// Only the scheme chooses the answer; the URL is just recorded. A scheme without an entry means no
// proxy, not a failure.
Result<std::optional<SystemProxy>> FakeNetworkInfo::ProxyFor(const std::string& url,
                                                             const std::string& scheme) {
  std::lock_guard lock(mutex_);
  proxy_queries_.emplace_back(url, scheme);
  if (auto found = proxies_.find(scheme); found != proxies_.end()) return found->second;
  return std::optional<SystemProxy>();
}

void FakeNetworkInfo::SetEchoReplies(std::vector<Result<std::chrono::microseconds>> replies) {
  std::lock_guard lock(mutex_);
  echo_replies_ = std::move(replies);
  // Starts the new script from its first reply, however many echoes came before.
  echo_next_ = 0;
}
std::vector<std::string> FakeNetworkInfo::EchoTargets() const {
  std::lock_guard lock(mutex_);
  return echo_targets_;
}
Result<std::chrono::microseconds> FakeNetworkInfo::Echo(const std::string& ipv4,
                                                        uint16_t /*sequence*/,
                                                        size_t /*payload_size*/,
                                                        std::chrono::milliseconds /*timeout*/) {
  std::lock_guard lock(mutex_);
  echo_targets_.push_back(ipv4);
  // Must come before the index is computed, as size() - 1 would wrap around on an empty list.
  if (echo_replies_.empty()) return MakeError("request timed out");
  // The last reply repeats once the script runs out: with three replies, the fourth and fifth
  // calls both get the third.
  const size_t at = std::min(echo_next_, echo_replies_.size() - 1);
  ++echo_next_;
  return echo_replies_[at];
}

void FakeNetworkInfo::SetLocalAddress(Result<std::string> address) {
  std::lock_guard lock(mutex_);
  local_address_ = std::move(address);
}
// The same answer for every destination.
Result<std::string> FakeNetworkInfo::LocalAddressTowards(const std::string& /*ip*/, int /*port*/) {
  std::lock_guard lock(mutex_);
  return local_address_;
}

void FakeProcessStats::SetCommandLine(Result<std::vector<std::string>> args) {
  std::lock_guard lock(mutex_);
  args_ = std::move(args);
}
void FakeProcessStats::SetThreads(Result<std::vector<ThreadStat>> threads) {
  std::lock_guard lock(mutex_);
  threads_ = std::move(threads);
}
void FakeProcessStats::SetHeap(Result<HeapStats> heap) {
  std::lock_guard lock(mutex_);
  heap_ = std::move(heap);
}
// Like the two queries below, repeats the stored answer until a test sets another.
Result<std::vector<std::string>> FakeProcessStats::CommandLine() {
  std::lock_guard lock(mutex_);
  return args_;
}
Result<std::vector<ThreadStat>> FakeProcessStats::Threads() {
  std::lock_guard lock(mutex_);
  return threads_;
}
Result<HeapStats> FakeProcessStats::Heap() {
  std::lock_guard lock(mutex_);
  return heap_;
}

}  // namespace brim::platform::fake
