#include "platform/symbols.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>

namespace brim::platform {
namespace {

// A library function this binary does not define: its name comes from the library's own table,
// demangled.
TEST(SymbolsTest, NamesLoadedFunctionsAndNothingElse) {
  ASSERT_TRUE(CanNameSymbols());
  const auto terminate = reinterpret_cast<std::uintptr_t>(&std::terminate);
  auto name = SymbolAt(terminate);
  ASSERT_TRUE(name.ok()) << name.message();
  EXPECT_EQ(*name, "std::terminate()");
  // An address inside the function names it too: profiles hold return addresses.
  auto inside = SymbolAt(terminate + 1);
  ASSERT_TRUE(inside.ok()) << inside.message();
  EXPECT_EQ(*inside, "std::terminate()");
  for (const std::uintptr_t nowhere : {std::uintptr_t{0}, std::uintptr_t{1}, ~std::uintptr_t{0}}) {
    SCOPED_TRACE(nowhere);
    auto none = SymbolAt(nowhere);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, kNotFound);
  }
}

}  // namespace
}  // namespace brim::platform
