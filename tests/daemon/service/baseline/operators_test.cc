#include "daemon/service/baseline/operators.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace brim::baseline {
namespace {

struct Case {
  std::string op;
  std::string output;
  std::string value;
  bool pass;
};

TEST(OperatorsTest, TableHoldsExactlySevenNames) {
  const auto& table = OperatorTable();
  EXPECT_EQ(table.size(), 7u);
  for (const char* name : {"regex_match", ">", ">=", "=", "<", "<=", "contains"}) {
    EXPECT_TRUE(table.count(name)) << name;
  }
  EXPECT_FALSE(table.count("Contains"));
  EXPECT_FALSE(table.count("=="));
}

TEST(OperatorsTest, Cases) {
  const std::vector<Case> cases = {
      // Numbers when both read as doubles.
      {">", "10", "9", true},
      {">=", "10", "10.0", true},
      {"<", "-1.5", "2", true},
      {"<=", "1e3", "1000", true},
      {">", "+5", "4", true},
      // A line break prevents a number: text order, byte by byte.
      {">", "5\r\n", "3", true},
      {">=", "10\n", "9", false},
      {"<", "abc", "abd", true},
      {"<", "ab", "abc", true},      // a prefix sorts first
      {">", "\xC3\xA9", "z", true},  // unsigned bytes: 0xC3 > 'z'
      {"<", " 1", "2", true},        // a blank is no number: text, and ' ' sorts before '2'
      {">", " 3", "2", false},
      // Equal at single precision: 2^24 + 1 reads as 2^24.
      {">", "16777217", "16777216", false},
      {">=", "16777217", "16777216", true},
      // Beyond double range: not a number, compared as text.
      {">", "1e400", "1", true},
      // Fits double but not float: the test fails whatever the order.
      {">", "1e39", "1", false},
      {"<", "1", "1e39", false},
      // Infinity and NaN read as numbers; NaN compares false.
      {">", "inf", "1e38", true},
      {"<", "-Infinity", "0", true},
      {">", "NaN", "1", false},
      {"<=", "nan", "nan", false},
      // Decimal notation only: a hexadecimal float is text, and '0' sorts before '9'.
      {">", "0x1p4", "9", false},
      {"<", "0x1p4", "9", true},
      // Equality trims blanks, then line feeds, nothing else.
      {"=", "abc\n", "abc", true},
      {"=", "  abc  ", "abc", true},
      {"=", "\nabc\n\n", "abc", true},
      {"=", "abc\r\n", "abc", false},
      {"=", "abc \n", "abc", false},
      {"=", "\tabc", "abc", false},
      {"=", "", "", true},
      {"=", "ABC", "abc", false},
      // Contains.
      {"contains", "Windows Defender RUNNING", "RUNNING", true},
      {"contains", "stopped", "RUNNING", false},
      {"contains", "anything", "", true},
      {"contains", "", "", true},
      // Regular expressions: unanchored search, RE2 syntax.
      {"regex_match", "EnableLUA    REG_DWORD    0x1\r\n", "REG_DWORD\\s+0x1", true},
      {"regex_match", "abc", "^b", false},
      {"regex_match", "abc", "b", true},
      {"regex_match", "abc", "(unclosed", false},
      {"regex_match", "aaa", "(?=a)", false},  // look-ahead is not RE2: does not compile
  };
  // Compiled for each call or kept in a cache, twice: the answers are the same.
  PatternCache patterns;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " output=[" + c.output + "] value=[" + c.value + "]");
    auto fn = OperatorTable().at(c.op);
    EXPECT_EQ(fn(c.output, c.value, nullptr), c.pass);
    EXPECT_EQ(fn(c.output, c.value, &patterns), c.pass);
    EXPECT_EQ(fn(c.output, c.value, &patterns), c.pass);
  }
}

// Patterns from substituted parameters are endless: a cache never holds more than its bound, and
// one owner's cache is not another's.
TEST(OperatorsTest, PatternCacheIsBoundedAndOwned) {
  PatternCache patterns;
  PatternCache other;
  for (int i = 0; i < 3 * static_cast<int>(PatternCache::kMaxPatterns); ++i) {
    const std::string value = "^x" + std::to_string(i) + "$";
    ASSERT_TRUE(operatorRegexMatch("x" + std::to_string(i), value, &patterns));
    ASSERT_LE(patterns.Size(), PatternCache::kMaxPatterns);
  }
  EXPECT_GT(patterns.Size(), 0u);
  EXPECT_EQ(other.Size(), 0u);
  EXPECT_FALSE(operatorRegexMatch("x", "(x", &other));  // kept, and still refused
  EXPECT_FALSE(operatorRegexMatch("x", "(x", &other));
  EXPECT_EQ(other.Size(), 1u);
}

TEST(OperatorsTest, ParseNumbers) {
  EXPECT_TRUE(ParseDouble("1.5e-3").ok());
  EXPECT_TRUE(ParseDouble("-.5").ok());
  EXPECT_TRUE(ParseDouble("5.").ok());
  for (const char* bad :
       {"", " 1", "1 ", "1\n", "abc", "1e", "0x10", "0x1p4", "0X1.8P1", "nan(1)", "--1", "."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDouble(bad).ok());
  }
  EXPECT_FALSE(ParseDouble("1e400").ok());
  EXPECT_TRUE(ParseDouble("1e-400").ok());  // underflow rounds to zero
  EXPECT_FALSE(ParseFloat("3.5e38").ok());
  EXPECT_EQ(*ParseFloat("16777217"), 16777216.0f);
}

TEST(OperatorsTest, LogsTheirDiagnostics) {
  testsupport::LogCapture log;
  EXPECT_FALSE(operatorGreaterThan("1e39", "1"));
  EXPECT_TRUE(log.Contains("Parse target string to float error, target: 1e39 err:"));
  EXPECT_FALSE(operatorLessThan("1", "1e39"));
  EXPECT_TRUE(log.Contains("Parse value string to float error, value: 1e39 err:"));
  EXPECT_TRUE(operatorGreaterEqualThan("b", "a"));
  EXPECT_TRUE(log.Contains("operator >= in strings"));
  EXPECT_FALSE(operatorRegexMatch("x", "(x"));
  EXPECT_TRUE(log.Contains("Error occurd when during regex match operation ,pattern:(x error:"));
  EXPECT_FALSE(operatorEuqal("abc\r", "abc"));
  EXPECT_TRUE(log.Contains("Equal operation target: abc\r length:4"));
  EXPECT_TRUE(log.Contains("Equal operation value: abc length:3"));
  EXPECT_TRUE(log.Contains("isEqual: 1"));
}

}  // namespace
}  // namespace brim::baseline
