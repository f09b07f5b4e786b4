#include <windows.h>
// Toolhelp after windows.h.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/output_lines.h"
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

// A pipe whose read end is ours, opened for overlapped reads (so one thread can wait on two),
// and whose write end the child gets. Anonymous pipes cannot be read so: this is a named pipe of
// a single instance made for the purpose, so if anyone else connects to it first, our own
// connect fails and nothing of theirs is read.
Status MakeOverlappedPipe(Handle& read, Handle& write, uint64_t serial) {
  DWORD last = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::wstring name = L"\\\\.\\pipe\\brim-" + std::to_wstring(::GetCurrentProcessId()) +
                              L"-" + std::to_wstring(serial) + L"-" + std::to_wstring(attempt) +
                              L"-" + std::to_wstring(::GetTickCount64());
    Handle server(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
        0, nullptr));
    if (server.get() == INVALID_HANDLE_VALUE) {
      server.Release();
      last = ::GetLastError();
      continue;  // the name is taken: another
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle client(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (client.get() == INVALID_HANDLE_VALUE) {
      client.Release();
      return SystemError("connect pipe", ::GetLastError());
    }
    read = std::move(server);
    write = std::move(client);
    return Ok();
  }
  return SystemError("create pipe", last);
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

// One output stream of a started child, read overlapped.
struct PipeStream {
  explicit PipeStream(OutputStream which) : lines(which) {}
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  // Starts the next read unless one is under way; a read that completes at once is taken in
  // (true then: the caller looks at the lines before it waits).
  bool StartRead() {
    if (ended || pending) return false;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.get();
    ::ResetEvent(event.get());
    if (::ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &overlapped)) {
      pending = true;
      TakeResult();
      return true;
    }
    if (::GetLastError() == ERROR_IO_PENDING) {
      pending = true;
    } else {
      ended = true;  // broken pipe: the writers are gone
    }
    return false;
  }

  // Takes in a read under way if it has completed.
  void TakeResult() {
    if (!pending) return;
    DWORD got = 0;
    if (::GetOverlappedResult(pipe.get(), &overlapped, &got, FALSE)) {
      pending = false;
      lines.Feed(std::string_view(buffer, got));
    } else if (::GetLastError() != ERROR_IO_INCOMPLETE) {
      pending = false;
      ended = true;
    }
  }

  // A read under way must end before its buffer goes.
  void CancelRead() {
    if (!pending) return;
    ::CancelIoEx(pipe.get(), &overlapped);
    DWORD got = 0;
    ::GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE);
    pending = false;
  }

  Handle pipe;
  Handle event;  // manual reset, set when a read completes
  OVERLAPPED overlapped{};
  char buffer[4096];
  bool pending = false;
  bool ended = false;
  LineSplitter lines;
};

class Win32RunningProcess final : public RunningProcess {
 public:
  Win32RunningProcess(Child child, Handle out, Handle err) : child_(std::move(child)) {
    streams_[0].pipe = std::move(out);
    streams_[1].pipe = std::move(err);
    for (auto& stream : streams_) {
      stream.event = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (stream.event.get() == nullptr) stream.ended = true;
    }
  }
  // Reads under way end first; closing the job then ends the tree.
  ~Win32RunningProcess() override {
    for (auto& stream : streams_) stream.CancelRead();
  }

  int Pid() const override { return static_cast<int>(child_.pid); }

  bool ReadLine(OutputLine& line) override {
    while (true) {
      for (auto& stream : streams_) {
        if (stream.lines.Next(line)) return true;
      }
      HANDLE events[2];
      DWORD count = 0;
      bool took = false;
      for (auto& stream : streams_) {
        took = stream.StartRead() || took;
        if (stream.pending) events[count++] = stream.event.get();
      }
      if (took) continue;
      if (count == 0) return false;
      if (::WaitForMultipleObjects(count, events, FALSE, INFINITE) == WAIT_FAILED) {
        for (auto& stream : streams_) {
          stream.CancelRead();
          stream.ended = true;
        }
        return false;
      }
      for (auto& stream : streams_) stream.TakeResult();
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
  PipeStream streams_[2] = {PipeStream(OutputStream::kOut), PipeStream(OutputStream::kErr)};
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
  Handle out_read, out_write, err_read, err_write;
  if (auto made = MakeOverlappedPipe(out_read, out_write, pipes_++); !made) return made.error();
  if (auto made = MakeOverlappedPipe(err_read, err_write, pipes_++); !made) return made.error();
  auto child = Spawn(command, out_write.get(), err_write.get(), false);
  out_write.Reset();  // only the child holds the write ends now
  err_write.Reset();
  if (!child) return child.error();
  return std::unique_ptr<RunningProcess>(std::make_unique<Win32RunningProcess>(
      std::move(child).value(), std::move(out_read), std::move(err_read)));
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
