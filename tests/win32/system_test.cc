// The Windows system information, network and device statistics backends on a real system: what
// only Windows answers (the listen probe and the shared contracts are in tests/platform).
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/win32/win32_backends.h"
#include "tests/win32/check.h"

using namespace brim::platform::win32;

int main() {
  Win32SystemInfo system;
  auto host = system.HostName();
  CHECK(host.ok() && !host->empty());
  const std::string temp = system.TempDir();
  CHECK(::GetFileAttributesW(Wide(temp).c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  CHECK(!temp.empty() && temp.back() != '\\');
  CHECK_EQ(system.SystemDrive().value_or(""), std::string("C:"));
  CHECK(::SetEnvironmentVariableW(L"BRIM_PROBE", L"值 one"));
  CHECK_EQ(system.GetEnv("BRIM_PROBE").value_or(""), std::string("值 one"));
  CHECK(!system.GetEnv("BRIM_SURELY_UNSET").has_value());
  CHECK(system.WorkingDir().ok());
  CHECK_EQ(system.ProcessId(), static_cast<int>(::GetCurrentProcessId()));
  CHECK(system.ExecutableDir().find('\\') != std::string::npos);
  // Started from the test runner, not by the service manager (the service side is in the
  // service test).
  CHECK_EQ(system.IsInteractiveSession().value_or(false), true);
  CHECK_EQ(system.PathSeparator(), std::string("\\"));

  Win32NetworkInfo network;
  auto adapters = network.Adapters();
  CHECK(adapters.ok());
  bool any_ipv4 = false;
  for (const auto& adapter : adapters.value_or({})) {
    CHECK(!adapter.name.empty());
    CHECK_EQ(adapter.ipv4.size(), adapter.ipv4_masks.size());
    if (!adapter.ipv4.empty()) any_ipv4 = true;
  }
  CHECK(any_ipv4);

  Win32DeviceStats device;
  auto load = device.CpuLoad(std::chrono::milliseconds(100));
  CHECK(load.ok() && *load >= 0.0 && *load <= 100.0);
  auto memory = device.Memory();
  CHECK(memory.ok() && memory->total_bytes > 0 && memory->available_bytes <= memory->total_bytes);
  CHECK_EQ(device.Bits().value_or(0), 64);
  auto model = device.CpuModel();
  CHECK(model.ok() || model.error().code == brim::kNotFound);

  // This process: its program first on the command line, this thread among the threads (named
  // where the system keeps names), and a heap that grows with an allocation.
  Win32ProcessStats stats;
  auto args = stats.CommandLine();
  CHECK(args.ok() && !args->empty() &&
        args->front().find("win32_system_test") != std::string::npos);
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(::GetCurrentThread(), L"brim-main 主");
  auto threads = stats.Threads();
  CHECK(threads.ok());
  bool found_self = false;
  for (const auto& thread : threads.value_or({})) {
    if (thread.id != ::GetCurrentThreadId()) continue;
    found_self = true;
    if (set_description != nullptr) CHECK_EQ(thread.name, std::string("brim-main 主"));
  }
  CHECK(found_self);
  auto before = stats.Heap();
  CHECK(before.ok() && before->in_use_bytes > 0 && before->system_bytes >= before->in_use_bytes);
  void* block = ::HeapAlloc(::GetProcessHeap(), 0, 256 * 1024);
  auto during = stats.Heap();
  CHECK(during.ok() && during->in_use_bytes >= before.value_or({}).in_use_bytes + 256 * 1024);
  ::HeapFree(::GetProcessHeap(), 0, block);
  return brim::wintest::Finish("system");
}
