// The start-up banner, logged once after a line feed.
#pragma once

#include <string_view>

namespace brim::main {

inline constexpr std::string_view kBanner =
    R"(  ____       _              ____
 | __ ) _ __(_)_ __ ___    / ___|___  _ __ ___
 |  _ \| '__| | '_ ` _ \  | |   / _ \| '__/ _ \
 | |_) | |  | | | | | | | | |__| (_) | | |  __/
 |____/|_|  |_|_| |_| |_|  \____\___/|_|  \___|)";

}  // namespace brim::main
