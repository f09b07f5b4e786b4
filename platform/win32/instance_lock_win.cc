// Instance locks of Windows: named mutexes in the machine-wide namespace.
#include <windows.h>

#include <memory>
#include <string>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

class Win32InstanceLock final : public InstanceLock {
 public:
  explicit Win32InstanceLock(HANDLE mutex) : mutex_(mutex) {}
  ~Win32InstanceLock() override { ::CloseHandle(mutex_); }
  Win32InstanceLock(const Win32InstanceLock&) = delete;
  Win32InstanceLock& operator=(const Win32InstanceLock&) = delete;

 private:
  HANDLE mutex_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> Win32InstanceLocks::Acquire(const std::string& name) {
  if (!ValidLockName(name)) return MakeError("instance lock: invalid name \"" + name + "\"");
  const std::string full = "Global\\" + name;
  // Not inheritable (no security attributes): a child never keeps the lock alive.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, Wide(full).c_str());
  const DWORD error = ::GetLastError();
  if (mutex != nullptr && error == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    return MakeError(full + " is held by another holder", kLockHeld);
  }
  // One made by a holder under another account exists but is not ours to open.
  if (mutex == nullptr && error == ERROR_ACCESS_DENIED) {
    return MakeError(full + " is held by another account", kLockHeld);
  }
  if (mutex == nullptr) return SystemError("instance lock " + full, error);
  return std::unique_ptr<InstanceLock>(std::make_unique<Win32InstanceLock>(mutex));
}

}  // namespace brim::platform::win32
