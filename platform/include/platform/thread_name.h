// The name of the calling thread as debuggers, `top -H` and /proc show it, so every thread of the
// service can be told apart.
#pragma once

#include <string>
#include <string_view>

namespace brim::platform {

// Linux keeps the first 15 bytes; Windows before 10 (1607) has no thread names and ignores it.
void NameThisThread(std::string_view name);

// The calling thread's name (empty where the system keeps none).
std::string ThisThreadName();

}  // namespace brim::platform
