/*
 * Reads processor and memory figures from Windows system calls and the processor's name from the
 * registry. CpuLoad takes two samples of running counters and works on their differences, so it
 * blocks its caller for the whole window.
 */
#include <windows.h>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

// Joins the two 32-bit halves; the high half is widened before the shift, which would otherwise
// lose it.
uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

Result<double> Win32DeviceStats::CpuLoad(std::chrono::milliseconds window) {
  FILETIME idle1, kernel1, user1, idle2, kernel2, user2;
  if (!::GetSystemTimes(&idle1, &kernel1, &user1))
    return SystemError("cpu times", ::GetLastError());
  ::Sleep(static_cast<DWORD>(window.count()));
  if (!::GetSystemTimes(&idle2, &kernel2, &user2))
    return SystemError("cpu times", ::GetLastError());
  // Kernel time includes idle time.
  const uint64_t idle = Ticks(idle2) - Ticks(idle1);
  const uint64_t total = (Ticks(kernel2) - Ticks(kernel1)) + (Ticks(user2) - Ticks(user1));
  // No counter moved, as can happen with a very short window, and dividing by zero is avoided.
  if (total == 0) return 0.0;
  const double busy = static_cast<double>(total - (idle > total ? total : idle));
  // With idle 600, kernel 700 and user 300, total is 1000 and busy 400, giving 40.0.
  return busy * 100.0 / static_cast<double>(total);
}

Result<std::string> Win32DeviceStats::CpuModel() {
  Win32Registry registry;
  auto name = registry.GetString("HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                                 "ProcessorNameString");
  if (!name) return name.error();
  std::string text = *name;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Result<MemoryStats> Win32DeviceStats::Memory() {
  MEMORYSTATUSEX status{};
  // Windows requires the structure's size to be set before the call.
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return SystemError("memory status", ::GetLastError());
  return MemoryStats{status.ullTotalPhys, status.ullAvailPhys};
}

Result<int> Win32DeviceStats::Bits() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
    case PROCESSOR_ARCHITECTURE_IA64:
    case 12:  // PROCESSOR_ARCHITECTURE_ARM64
      return 64;
    default:
      return 32;
  }
}

}  // namespace brim::platform::win32
