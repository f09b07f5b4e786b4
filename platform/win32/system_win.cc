#include <windows.h>
// Toolhelp after windows.h.
#include <tlhelp32.h>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

std::string TrimSeparator(std::string path) {
  // Keep "C:\" whole; elsewhere drop the trailing separator like the Linux host does.
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// The null token means the calling thread's impersonation token or, without one, the process
// token. A failed call counts as not being a member.
bool IsMember(WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(type, nullptr, sid, &size)) return false;
  BOOL member = FALSE;
  return ::CheckTokenMembership(nullptr, sid, &member) && member;
}

// The parent of this process, from a process snapshot; 0 when it cannot be told.
DWORD ParentProcessId() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

// True when `pid` runs the system's own service manager (services.exe in the system folder), by
// its full image path, so a program of that name elsewhere does not count.
bool IsServiceManager(DWORD pid) {
  if (pid == 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  wchar_t image[MAX_PATH + 1];
  DWORD size = MAX_PATH + 1;
  const BOOL got = ::QueryFullProcessImageNameW(process, 0, image, &size);
  ::CloseHandle(process);
  if (!got) return false;
  wchar_t system[MAX_PATH + 1];
  const UINT system_size = ::GetSystemDirectoryW(system, MAX_PATH + 1);
  if (system_size == 0 || system_size > MAX_PATH) return false;
  const std::wstring expected = std::wstring(system, system_size) + L"\\services.exe";
  return ::CompareStringOrdinal(image, static_cast<int>(size), expected.c_str(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<std::string> Win32SystemInfo::HostName() {
  wchar_t name[256];
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
    return SystemError("host name", ::GetLastError());
  }
  return Utf8(std::wstring_view(name, size));
}

std::string Win32SystemInfo::TempDir() {
  wchar_t path[MAX_PATH + 1];
  const DWORD size = ::GetTempPathW(MAX_PATH + 1, path);
  // A result above MAX_PATH is the size needed, not the length of a copied path.
  if (size == 0 || size > MAX_PATH) return ".";
  return TrimSeparator(Utf8(std::wstring_view(path, size)));
}

Result<std::string> Win32SystemInfo::SystemDrive() {
  if (auto drive = GetEnv("SystemDrive"); drive && !drive->empty()) return *drive;
  wchar_t windows[MAX_PATH];
  const UINT size = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  // Zero means the call failed. Otherwise the first two characters are the drive: "C:\Windows"
  // gives "C:".
  if (size < 2) return SystemError("system drive", ::GetLastError());
  return Utf8(std::wstring_view(windows, 2));
}

std::optional<std::string> Win32SystemInfo::GetEnv(const std::string& name) {
  const std::wstring wname = Wide(name);
  const DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    // Only this error means the variable is unset; another zero result is returned as an empty
    // string.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  // Drops the terminator: for "abc" size is 4 and got is 3.
  value.resize(got);
  return Utf8(value);
}

Result<std::string> Win32SystemInfo::WorkingDir() {
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return SystemError("working directory", ::GetLastError());
  std::wstring dir(size, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(size, dir.data());
  dir.resize(got);
  return Utf8(dir);
}

int Win32SystemInfo::ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

std::string Win32SystemInfo::ExecutableDir() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD got = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) return ".";
    // A path that was cut off fills the whole buffer, so only a shorter result is complete.
    // Otherwise the buffer doubles, from 260 to 520 and so on.
    if (got < path.size()) {
      path.resize(got);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? "." : Utf8(path.substr(0, cut));
}

Result<bool> Win32SystemInfo::IsInteractiveSession() {
  // The service manager is the parent of every service it starts. The token alone does not tell:
  // a service may run as an account whose token holds the interactive group (every process has
  // it under Wine).
  if (IsServiceManager(ParentProcessId())) return false;
  // Otherwise the service manager starts services as the local system or with the service group
  // in the token; a console start has the interactive group.
  if (IsMember(WinLocalSystemSid)) return false;
  if (IsMember(WinInteractiveSid)) return true;
  if (IsMember(WinServiceSid)) return false;
  return false;
}

}  // namespace brim::platform::win32
