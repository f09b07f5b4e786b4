#include "platform/symbols.h"

namespace brim::platform {

// The Windows build ships without the debugging-help library: no names to give.
bool CanNameSymbols() { return false; }

Result<std::string> SymbolAt(std::uintptr_t /*address*/) {
  return MakeError("symbol names are not available on this system");
}

}  // namespace brim::platform
