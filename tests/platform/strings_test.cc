// The shared text helpers: ASCII case only (no locale, no UTF-8 folding), trimming of a chosen
// set of bytes, joining.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/strings.h"

namespace brim::platform {
namespace {

TEST(StringsTest, OnlyAsciiLettersChangeCase) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string lower = AsciiLower(every_byte);
  ASSERT_EQ(lower.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const int expected = b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b;
    EXPECT_EQ(static_cast<unsigned char>(lower[b]), expected);
  }
  // "É" and "ǅ" as UTF-8, GB18030 "中": untouched, so comparing them is byte-exact.
  EXPECT_EQ(AsciiLower("\xC3\x89 \xC7\x85 \xD6\xD0 ABC"), "\xC3\x89 \xC7\x85 \xD6\xD0 abc");
  EXPECT_EQ(AsciiLower(std::string_view("A\0B", 3)), std::string_view("a\0b", 3));
}

TEST(StringsTest, CaselessComparison) {
  struct Case {
    std::string_view a, b;
    bool equal, a_starts_with_b;
  };
  const Case cases[] = {
      {"", "", true, true},
      {"Brim_NRPT1", "brim_nrpt", false, true},
      {"brim_nrpt", "BRIM_NRPT1", false, false},
      {"GATEWAY.example", "gateway.EXAMPLE", true, true},
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é: not ASCII, not folded
      {"a[", "A{", false, false},              // '[' and '{' differ by the case bit
      {"@", "`", false, false},
      {"abc", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal);
    EXPECT_EQ(StartsWithIgnoreCase(c.a, c.b), c.a_starts_with_b);
  }
}

TEST(StringsTest, TrimRemovesOnlyTheGivenBytesAtBothEnds) {
  struct Case {
    std::string_view text, blanks, trimmed;
  };
  const Case cases[] = {
      {" \t\r\n\v\fa b\f\v\n\r\t ", kAsciiBlanks, "a b"},
      {"\v x \f", " \t\r\n", "\v x \f"},
      {"\n\n  x \n", "\n", "  x "},
      {"   ", kAsciiBlanks, ""},
      {"", kAsciiBlanks, ""},
      {"x", kAsciiBlanks, "x"},
      {"\xA0x\xA0", kAsciiBlanks, "\xA0x\xA0"},  // a Latin-1 no-break space is no blank here
      {std::string_view("\0x\0", 3), kAsciiBlanks, std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(Trim(c.text, c.blanks), c.trimmed);
  }
  EXPECT_EQ(Trim(" y "), "y");
}

TEST(StringsTest, JoinPutsTheSeparatorBetweenEachTwo) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "c"}, " "), "a  c");
  EXPECT_EQ(Join({"", ""}, "-"), "-");
  EXPECT_EQ(Join({"a", "b"}, ""), "ab");
  const std::vector<std::string> many(10000, "xy");
  EXPECT_EQ(Join(many, ",").size(), 10000u * 3 - 1);
}

}  // namespace
}  // namespace brim::platform
