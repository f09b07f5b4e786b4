/*
 * Sets and reads the current thread's name through kernel32 functions found at run time; where
 * they are absent, naming does nothing and reading gives an empty string.
 */
#include <windows.h>

#include <string>

#include "platform/thread_name.h"
#include "platform/win32/win32_backends.h"

namespace brim::platform {
namespace {

// Looked up at run time: Windows 7 and 8 have neither function.
template <typename Function>
Function Kernel32(const char* name) {
  // kernel32 stays loaded for the life of the process, so the addresses found in it can be kept.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}

}  // namespace

void NameThisThread(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up once, on the first call; a null result is kept too.
  static const auto set = Kernel32<SetDescription>("SetThreadDescription");
  if (set != nullptr) set(::GetCurrentThread(), win32::Wide(name).c_str());
}

std::string ThisThreadName() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get = Kernel32<GetDescription>("GetThreadDescription");
  if (get == nullptr) return {};
  PWSTR text = nullptr;
  if (FAILED(get(::GetCurrentThread(), &text)) || text == nullptr) return {};
  // Copied before LocalFree releases the buffer the system allocated.
  std::string name = win32::Utf8(text);
  ::LocalFree(text);
  return name;
}

}  // namespace brim::platform
