// This process as Windows shows it.
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#include <tlhelp32.h>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

// Closes the snapshot on each way out of the function. It tests for INVALID_HANDLE_VALUE because
// that, not null, marks a failed snapshot. A copy would close the handle twice.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

// GetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetThreadDescriptionFn ThreadDescriptionFunction() {
  // Looked up once and kept, a null result included.
  static const auto function = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  return function;
}

// Gives an empty name when the function is absent, the thread cannot be opened or it has no
// description.
std::string ThreadName(DWORD id) {
  const auto describe = ThreadDescriptionFunction();
  if (describe == nullptr) return {};
  HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (thread == nullptr) return {};
  std::string name;
  PWSTR text = nullptr;
  if (SUCCEEDED(describe(thread, &text)) && text != nullptr) name = Utf8(text);
  if (text != nullptr) ::LocalFree(text);
  ::CloseHandle(thread);
  return name;
}

}  // namespace

Result<std::vector<std::string>> Win32ProcessStats::CommandLine() {
  int count = 0;
  // The array and its strings are one block, so a single LocalFree releases them after the copy.
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return SystemError("CommandLineToArgvW", ::GetLastError());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(Utf8(args[i]));
  ::LocalFree(args);
  return out;
}

Result<std::vector<ThreadStat>> Win32ProcessStats::Threads() {
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner test
  // in the loop.
  HandleCloser snapshot{::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0)};
  if (snapshot.handle == INVALID_HANDLE_VALUE) {
    return SystemError("CreateToolhelp32Snapshot", ::GetLastError());
  }
  const DWORD self = ::GetCurrentProcessId();
  std::vector<ThreadStat> threads;
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is set.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.handle, &entry); more;
       more = ::Thread32Next(snapshot.handle, &entry)) {
    if (entry.th32OwnerProcessID != self) continue;
    // A thread may have ended since the snapshot; it is still listed, then without a name.
    threads.push_back({entry.th32ThreadID, ThreadName(entry.th32ThreadID), ""});
  }
  return threads;
}

Result<HeapStats> Win32ProcessStats::Heap() {
  HANDLE heap = ::GetProcessHeap();
  // Keeps other threads from changing the heap during the walk. Nothing in the loop may allocate,
  // as that would alter the heap being walked.
  if (!::HeapLock(heap)) return SystemError("HeapLock", ::GetLastError());
  HeapStats stats;
  PROCESS_HEAP_ENTRY entry{};
  while (::HeapWalk(heap, &entry)) {
    if ((entry.wFlags & PROCESS_HEAP_REGION) != 0) {
      // Regions count as committed memory, while the blocks within them are added up separately as
      // used or free.
      stats.system_bytes += entry.Region.dwCommittedSize;
    } else if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
      stats.in_use_bytes += entry.cbData;
    } else if ((entry.wFlags & PROCESS_HEAP_UNCOMMITTED_RANGE) == 0) {
      stats.free_bytes += entry.cbData;
    }
  }
  // HeapWalk returns false both at the end and on failure; only this code tells them apart, so it
  // is read before HeapUnlock.
  const DWORD walk_error = ::GetLastError();
  ::HeapUnlock(heap);
  if (walk_error != ERROR_NO_MORE_ITEMS) return SystemError("HeapWalk", walk_error);
  return stats;
}

}  // namespace brim::platform::win32
