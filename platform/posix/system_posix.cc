// System information, the service dispatcher and the default host of the Linux host.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/host.h"
#include "platform/posix/posix_backends.h"

namespace brim::platform {

namespace fs = std::filesystem;

namespace posix {

std::string DefaultHostRoot() {
  const char* env = std::getenv("BRIM_HOST_ROOT");
  if (env != nullptr && *env != '\0') return env;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return (temp / "brim-host").string();
}

PosixSystemInfo::PosixSystemInfo(std::string host_root) : root_(std::move(host_root)) {}

Result<std::string> PosixSystemInfo::HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    const int err = errno;
    return MakeError("gethostname: " + std::generic_category().message(err), err);
  }
  return std::string(name);
}

std::string PosixSystemInfo::TempDir() {
  const fs::path dir = fs::path(root_) / "tmp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir.string();
}

Result<std::string> PosixSystemInfo::SystemDrive() {
  const fs::path drive = fs::path(root_) / "C:";
  std::error_code ec;
  // A Windows drive always has its system folder; files are placed there (runtime DLLs).
  fs::create_directories(drive / "windows" / "system32", ec);
  if (ec)
    return MakeError("cannot create system drive folder " + drive.string() + ": " + ec.message(),
                     ec.value());
  return drive.string();
}

std::optional<std::string> PosixSystemInfo::GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value != nullptr) return std::string(value);
  // Windows always defines the system drive; here it is the host root's drive folder.
  if (name == "SystemDrive") {
    auto drive = SystemDrive();
    if (drive.ok()) return drive.value();
  }
  return std::nullopt;
}

Result<std::string> PosixSystemInfo::WorkingDir() {
  // The service manager starts a Windows service in the system folder; as the service this
  // process is in the host root's stand-in for it, so nothing placed "in the working directory"
  // lands in the folder it was started from. A console start keeps its own folder.
  if (auto interactive = IsInteractiveSession(); interactive.ok() && !interactive.value()) {
    auto drive = SystemDrive();
    if (!drive.ok()) return drive.error();
    return (fs::path(drive.value()) / "windows" / "system32").string();
  }
  std::error_code ec;
  const fs::path dir = fs::current_path(ec);
  if (ec) return MakeError("getcwd: " + ec.message(), ec.value());
  return dir.string();
}

int PosixSystemInfo::ProcessId() { return static_cast<int>(::getpid()); }

std::string PosixSystemInfo::ExecutableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

Result<bool> PosixSystemInfo::IsInteractiveSession() { return ::isatty(STDIN_FILENO) == 1; }

Status PosixServiceDispatcher::Run(const std::string& service_name, std::function<void()> start,
                                   std::function<void()> stop) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before the start task exists, so it and every thread it starts inherit the mask.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); rc != 0) {
    return MakeError("service " + service_name +
                         ": cannot block stop signals: " + std::generic_category().message(rc),
                     rc);
  }
  struct StartTask {
    std::mutex mutex;
    std::condition_variable returned_changed;
    bool returned = false;
  };
  auto task = std::make_shared<StartTask>();
  std::thread start_task([task, start = std::move(start)] {
    if (start) start();
    std::lock_guard lock(task->mutex);
    task->returned = true;
    task->returned_changed.notify_all();
  });
  int received = 0;
  while (sigwait(&stop_signals, &received) != 0) {
  }
  if (stop) stop();
  // A start that is still busy when the stop comes is given a grace; after it, the process is
  // about to end and the task is left behind.
  std::unique_lock lock(task->mutex);
  const bool returned =
      task->returned_changed.wait_for(lock, grace_, [&task] { return task->returned; });
  lock.unlock();
  if (returned) {
    start_task.join();
  } else {
    start_task.detach();
  }
  return Ok();
}

}  // namespace posix

// The real backends, alive for the whole process.
Host MakeDefaultHost() {
  const std::string root = posix::DefaultHostRoot();
  static posix::PosixRegistry registry(root);
  static posix::PosixProcessRunner process;
  static posix::PosixSystemInfo system(root);
  static posix::PosixServiceDispatcher service;
  static posix::PosixNetworkInfo network;
  static posix::PosixDeviceStats device;
  static posix::PosixEventLog event_log;
  static posix::PosixProcessStats process_stats;
  static posix::PosixWintunLibrary wintun;
  static posix::PosixInstanceLocks instance(root);
  return Host{&registry, &process,   &system,        &service, &network,
              &device,   &event_log, &process_stats, &wintun,  &instance};
}

}  // namespace brim::platform
