// The Wintun library loaded from its file: creating an adapter installs the driver it carries.
#include <windows.h>

#include "platform/win32/win32_backends.h"

namespace brim::platform::win32 {

namespace {

// The library's exports, declared here as the library documents them.
using WintunAdapterHandle = void*;
using WintunCreateAdapterFn = WintunAdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type,
                                                           const GUID* requested_guid);
using WintunCloseAdapterFn = void(WINAPI*)(WintunAdapterHandle adapter);

// The tunnel type Wintun adapters are created with when the caller names none.
constexpr wchar_t kDefaultTunnelType[] = L"Wintun";

class LibraryHandle {
 public:
  explicit LibraryHandle(HMODULE module) : module_(module) {}
  ~LibraryHandle() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

Status Win32WintunLibrary::InstallDriver(const std::string& dll_path,
                                         const std::string& adapter_name) {
  // Loaded by its full path, never looked for along the search path. This flag rather than the
  // LOAD_LIBRARY_SEARCH_* ones, which Windows 7 lacks without an update.
  LibraryHandle library(
      ::LoadLibraryExW(Wide(dll_path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (library.get() == nullptr) return SystemError("LoadLibrary " + dll_path, ::GetLastError());
  const auto create = Export<WintunCreateAdapterFn>(library.get(), "WintunCreateAdapter");
  const auto close = Export<WintunCloseAdapterFn>(library.get(), "WintunCloseAdapter");
  if (create == nullptr || close == nullptr) {
    return SystemError("GetProcAddress in " + dll_path, ::GetLastError());
  }
  WintunAdapterHandle adapter = create(Wide(adapter_name).c_str(), kDefaultTunnelType, nullptr);
  if (adapter == nullptr) {
    return SystemError("WintunCreateAdapter " + adapter_name, ::GetLastError());
  }
  close(adapter);
  return Ok();
}

}  // namespace brim::platform::win32
