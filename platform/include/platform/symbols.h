// Names of this process's code addresses, for the diagnostics listener's symbol page.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"

namespace brim::platform {

// Whether this system can name code addresses at all.
bool CanNameSymbols();

// The name (demangled where it is a C++ name) of the function that holds `address` in a module
// loaded by this process. kNotFound when no module holds the address or the module does not name
// it; other errors when the system cannot tell.
Result<std::string> SymbolAt(std::uintptr_t address);

}  // namespace brim::platform
