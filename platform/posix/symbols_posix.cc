#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <memory>

#include "platform/symbols.h"

namespace brim::platform {

bool CanNameSymbols() { return true; }

// Only names in a module's dynamic symbol table are known here: an executable's own functions
// need it linked with its symbols exported.
Result<std::string> SymbolAt(std::uintptr_t address) {
  Dl_info info{};
  void* entry = nullptr;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is the caller's, looked up only.
  const void* where = reinterpret_cast<const void*>(address);
  if (::dladdr1(where, &info, &entry, RTLD_DL_SYMENT) == 0 || info.dli_sname == nullptr ||
      entry == nullptr) {
    return MakeError("no symbol holds the address", kNotFound);
  }
  // The nearest exported name below an unexported function is not that function's name.
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  if (symbol->st_size != 0 && address - start >= symbol->st_size) {
    return MakeError("no symbol holds the address", kNotFound);
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  if (status == 0 && demangled != nullptr) return std::string(demangled.get());
  return std::string(info.dli_sname);
}

}  // namespace brim::platform
