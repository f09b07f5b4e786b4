#include <windows.h>
// Toolhelp after windows.h.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/win32/command_line.h"
#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = other.Release();
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  HANDLE Release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void Reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A pipe whose read end stays with us (not inherited) and whose write end the child gets.
Status MakePipe(Handle& read, Handle& write) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(read.out(), write.out(), &sa, 0)) {
    return SystemError("create pipe", ::GetLastError());
  }
  ::SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0);
  return Ok();
}

std::string ReadAllFrom(HANDLE pipe) {
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    data.append(buffer, got);
  return data;
}

struct Child {
  Handle process;
  Handle job;
  DWORD pid = 0;
};

// A thread attribute list naming the only handles a child may inherit. Without it a child
// inherits every inheritable handle of this process, among them the pipe ends of runs started
// at the same moment by other threads, and holds their output open for as long as it lives.
class InheritList {
 public:
  InheritList() = default;
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  // Each handle must be inheritable; null ones are skipped and each is named once (the
  // attribute refuses duplicates).
  Status Build(std::initializer_list<HANDLE> handles) {
    for (HANDLE handle : handles) {
      if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
      if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
        handles_.push_back(handle);
      }
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return SystemError("attribute list", ::GetLastError());
    }
    list_ = list;
    if (!handles_.empty() &&
        !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return SystemError("inherited handle list", ::GetLastError());
    }
    return Ok();
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  bool empty() const { return handles_.empty(); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Starts the command suspended inside a new job (whose tree ends when its last handle closes)
// unless `detached`, then lets it run.
Result<Child> Spawn(const Command& command, HANDLE out, HANDLE err, bool detached) {
  std::wstring line = Wide(BuildCommandLine(command.program, command.args, command.raw_tail));
  Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
  ::SetHandleInformation(null_in.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  InheritList inherit;
  if (auto built = inherit.Build({null_in.get(), out, err}); !built) return built.error();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = command.hidden ? SW_HIDE : SW_SHOWNORMAL;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = inherit.get();

  Child child;
  if (!detached) {
    child.job = Handle(::CreateJobObjectW(nullptr, nullptr));
    if (child.job.get() == nullptr) return SystemError("create job", ::GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof limits);
  }

  const std::wstring dir = Wide(command.working_dir);
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      (command.hidden ? CREATE_NO_WINDOW : 0) | (detached ? DETACHED_PROCESS : 0);
  // With nothing to hand over, nothing is inherited at all.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                        flags, nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo,
                        &pi)) {
    return SystemError("exec: \"" + command.program + "\"", ::GetLastError());
  }
  child.process = Handle(pi.hProcess);
  child.pid = pi.dwProcessId;
  // A process already in a job that forbids nesting stays outside ours; it still runs.
  if (child.job.get() != nullptr) ::AssignProcessToJobObject(child.job.get(), pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return child;
}

class Win32RunningProcess final : public RunningProcess {
 public:
  Win32RunningProcess(Child child, Handle output)
      : child_(std::move(child)), output_(std::move(output)) {}
  ~Win32RunningProcess() override = default;  // closing the job ends the tree

  int Pid() const override { return static_cast<int>(child_.pid); }

  bool ReadLine(std::string& line) override {
    while (true) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      DWORD got = 0;
      if (!::ReadFile(output_.get(), chunk, sizeof chunk, &got, nullptr) || got == 0) {
        if (buffer_.empty()) return false;
        line = std::move(buffer_);
        buffer_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      buffer_.append(chunk, got);
    }
  }

  Result<int> Wait() override {
    if (::WaitForSingleObject(child_.process.get(), INFINITE) != WAIT_OBJECT_0) {
      return SystemError("wait", ::GetLastError());
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(child_.process.get(), &code)) {
      return SystemError("exit code", ::GetLastError());
    }
    return static_cast<int>(code);
  }

  void Kill() override {
    ::TerminateJobObject(child_.job.get(), 1);
    ::TerminateProcess(child_.process.get(), 1);
  }

 private:
  Child child_;
  Handle output_;
  std::string buffer_;
};

}  // namespace

Result<ProcessOutput> Win32ProcessRunner::Run(const Command& command) {
  if (command.stop.stop_requested()) {
    ProcessOutput none;
    none.stopped = true;
    return none;
  }
  Handle out_read, out_write, err_read, err_write;
  if (auto made = MakePipe(out_read, out_write); !made) return made.error();
  if (auto made = MakePipe(err_read, err_write); !made) return made.error();
  auto child = Spawn(command, out_write.get(), err_write.get(), false);
  out_write.Reset();  // only the child holds the write ends now
  err_write.Reset();
  if (!child) return child.error();

  ProcessOutput output;
  // Both pipes are drained at once so a child filling one cannot block on it.
  std::thread err_reader([&] { output.err = ReadAllFrom(err_read.get()); });
  std::thread out_reader([&] { output.out = ReadAllFrom(out_read.get()); });

  const DWORD limit = command.timeout ? static_cast<DWORD>(command.timeout->count()) : INFINITE;
  std::atomic<bool> stopped{false};
  {
    // Ends the tree, and with it the wait below, as soon as the caller's stop is requested. The
    // handles outlive the callback, which is gone once this block is left.
    std::stop_callback on_stop(command.stop, [&] {
      stopped = true;
      ::TerminateJobObject(child->job.get(), 1);
      ::TerminateProcess(child->process.get(), 1);
    });
    if (::WaitForSingleObject(child->process.get(), limit) == WAIT_TIMEOUT) {
      output.timed_out = true;
      ::TerminateJobObject(child->job.get(), 1);
      ::TerminateProcess(child->process.get(), 1);
      ::WaitForSingleObject(child->process.get(), INFINITE);
    }
  }
  output.stopped = stopped.load();
  if (output.stopped) output.timed_out = false;
  DWORD code = 0;
  ::GetExitCodeProcess(child->process.get(), &code);
  // The run owns its tree: descendants left behind end with the child, which also closes the
  // pipe ends they inherited so the readers finish.
  ::TerminateJobObject(child->job.get(), 0);
  out_reader.join();
  err_reader.join();
  output.exit_code = static_cast<int>(code);
  return output;
}

Result<int> Win32ProcessRunner::StartDetached(const Command& command) {
  auto child = Spawn(command, nullptr, nullptr, true);
  if (!child) return child.error();
  return static_cast<int>(child->pid);
}

Result<std::unique_ptr<RunningProcess>> Win32ProcessRunner::Start(const Command& command) {
  Handle read, write;
  if (auto made = MakePipe(read, write); !made) return made.error();
  auto child = Spawn(command, write.get(), write.get(), false);
  write.Reset();
  if (!child) return child.error();
  return std::unique_ptr<RunningProcess>(
      std::make_unique<Win32RunningProcess>(std::move(child).value(), std::move(read)));
}

Result<std::vector<ProcessInfo>> Win32ProcessRunner::ListProcesses() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    snapshot.Release();
    return SystemError("process snapshot", ::GetLastError());
  }
  std::vector<ProcessInfo> list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    list.push_back({static_cast<int>(entry.th32ProcessID), Utf8(entry.szExeFile)});
  }
  return list;
}

Result<bool> Win32ProcessRunner::IsAlive(int pid) {
  Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(pid)));
  if (process.get() == nullptr) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return false;  // no such process
    if (code == ERROR_ACCESS_DENIED) return true;       // exists, belongs to someone else
    return SystemError("open process " + std::to_string(pid), code);
  }
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace brim::platform::win32
