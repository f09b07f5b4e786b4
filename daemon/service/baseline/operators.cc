/*
 * Decides script tests by comparing a command's output with an expected value, both given as text.
 * An operator is found by name in a table of functions sharing one signature. The four ordering
 * operators meet in one helper that compares as numbers when both texts are numbers and as bytes
 * otherwise, while equality and containment work on text alone, so "1.0" does not equal "1".
 * Regular expressions are compiled through the caller's cache when there is one; the cache is the
 * only state here that changes between calls, and it has its own lock.
 */
#include "daemon/service/baseline/operators.h"

#include <re2/re2.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "daemon/logger/logger.h"
#include "platform/strings.h"

namespace brim::baseline {
namespace {

// The syntax accepted before handing the text to strtod/strtof, which are more permissive
// (leading blanks, "nan(...)", hexadecimal): decimal notation, infinity and not-a-number only.
bool wellFormedNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  const auto lower_equals = platform::EqualsIgnoreCase;
  if (lower_equals(rest, "inf") || lower_equals(rest, "infinity") || lower_equals(rest, "nan")) {
    return true;
  }
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Counts digits on both sides of the point together, so "5." and ".5" are accepted while "." and
  // a lone sign are not.
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it: "1e5" passes, "1e" and "1e+" do not.
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over rejects the text, so "12ms" or "12 " is not a number and the ordering
  // operators treat it as plain text.
  return i == s.size();
}

template <typename T>
Result<T> parseNumber(std::string_view text, T (*conv)(const char*, char**)) {
  if (!wellFormedNumber(text)) return MakeError("invalid syntax");
  // The view need not end in a null character, which the C conversion functions require, hence the
  // copy.
  std::string copy(text);
  // The conversion sets errno only on a problem and never clears it, so an older ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  T v = conv(copy.c_str(), &end);
  // The C functions follow the locale's decimal point. Where that is a comma, "1.5" stops after
  // "1" and is reported as an error instead of being read as 1.
  if (end != copy.c_str() + copy.size()) return MakeError("invalid syntax");
  // Only overflow is an error; a value too small rounds toward zero as usual.
  if (errno == ERANGE && std::isinf(v)) return MakeError("value out of range");
  return v;
}

enum class Order { kGreater, kGreaterEqual, kLess, kLessEqual };

template <typename A>
bool compare(const A& a, const A& b, Order order) {
  switch (order) {
    case Order::kGreater:
      return a > b;
    case Order::kGreaterEqual:
      return a >= b;
    case Order::kLess:
      return a < b;
    case Order::kLessEqual:
      return a <= b;
  }
  return false;
}

// One side that is not a number turns the whole comparison into text: "10" is greater than "9" as
// numbers, but against "9a" it is less, because '1' sorts before '9'. NaN counts as a number, and
// every ordering test with it is false.
bool ordered(const std::string& output, const std::string& value, Order order, const char* name) {
  auto o = ParseDouble(output);
  auto v = ParseDouble(value);
  if (!o || !v) {
    logger::Debug(std::string("operator ") + name + " in strings");
    // std::string compares bytes as unsigned values, a prefix sorting first.
    return compare(output, value, order);
  }
  // Doubles only settle whether both sides are numbers; the comparison itself uses floats.
  // 16777217 and 16777216 both become 16777216, so ">=" holds and ">" does not. A number such as
  // 1e39 fits a double but not a float, and the test then fails whichever operator was asked for.
  auto pair = parseFloatNumbers(output, value);
  if (!pair) return false;
  return compare(pair->output, pair->value, order);
}

// Blanks first, then line feeds: " \n x\n " keeps its inner blanks.
std::string trimEqual(const std::string& s) {
  return std::string(platform::Trim(platform::Trim(s, " "), "\n"));
}

}  // namespace

Result<double> ParseDouble(std::string_view text) { return parseNumber<double>(text, std::strtod); }

Result<float> ParseFloat(std::string_view text) { return parseNumber<float>(text, std::strtof); }

// The output is read first, so when both texts are bad only its error is logged and returned.
// Coming from ordered(), both have already been read as doubles, which leaves overflow of the
// float range as the cause.
Result<FloatPair> parseFloatNumbers(const std::string& output, const std::string& value) {
  auto o = ParseFloat(output);
  if (!o) {
    std::string err =
        "Parse target string to float error, target: " + output + " err:" + o.message();
    logger::ErrorIn(logger::Subsystem::kBaseline, err);
    return MakeError(err);
  }
  auto v = ParseFloat(value);
  if (!v) {
    std::string err = "Parse value string to float error, value: " + value + " err:" + v.message();
    logger::ErrorIn(logger::Subsystem::kBaseline, err);
    return MakeError(err);
  }
  return FloatPair{*o, *v};
}

std::shared_ptr<const RE2> PatternCache::Compiled(const std::string& pattern) {
  {
    std::lock_guard lock(mutex_);
    auto it = compiled_.find(pattern);
    if (it != compiled_.end()) return it->second;
  }
  // Compiled without the lock, so a slow pattern does not hold up other lookups. Two threads may
  // compile the same new pattern; emplace keeps the first one stored and the other thread simply
  // uses its own.
  auto re = std::make_shared<const RE2>(pattern, RE2::Quiet);
  std::lock_guard lock(mutex_);
  // Everything is dropped at the limit instead of picking an entry to evict. Callers hold shared
  // pointers, so a pattern still being matched stays alive after the clear.
  if (compiled_.size() >= kMaxPatterns) compiled_.clear();
  compiled_.emplace(pattern, re);
  return re;
}

size_t PatternCache::Size() const {
  std::lock_guard lock(mutex_);
  return compiled_.size();
}

bool operatorRegexMatch(const std::string& output, const std::string& value,
                        PatternCache* patterns) {
  auto re = patterns != nullptr ? patterns->Compiled(value)
                                : std::make_shared<const RE2>(value, RE2::Quiet);
  if (!re->ok()) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Error occurd when during regex match operation ,pattern:" + value +
                        " error:" + re->error());
    return false;
  }
  // A match anywhere in the output is enough; a pattern that must cover all of it needs its own
  // anchors.
  return RE2::PartialMatch(output, *re);
}

bool operatorGreaterThan(const std::string& output, const std::string& value) {
  return ordered(output, value, Order::kGreater, ">");
}
bool operatorGreaterEqualThan(const std::string& output, const std::string& value) {
  return ordered(output, value, Order::kGreaterEqual, ">=");
}
bool operatorLessThan(const std::string& output, const std::string& value) {
  return ordered(output, value, Order::kLess, "<");
}
bool operatorLessEqualThan(const std::string& output, const std::string& value) {
  return ordered(output, value, Order::kLessEqual, "<=");
}

bool operatorEuqal(const std::string& output, const std::string& value) {
  std::string o = trimEqual(output);
  std::string v = trimEqual(value);
  logger::Debug("Equal operation target: " + o + " length:" + std::to_string(o.size()));
  logger::Debug("Equal operation value: " + v + " length:" + std::to_string(v.size()));
  int c = o.compare(v);
  // compare() promises only a sign, so the value is reduced to -1, 0 or 1 to keep the log line
  // uniform.
  int three_way = c == 0 ? 0 : (c < 0 ? -1 : 1);
  logger::Debug("isEqual: " + std::to_string(three_way));
  return three_way == 0;
}

bool operatorContains(const std::string& output, const std::string& value) {
  return output.find(value) != std::string::npos;
}

// Built once, on the first call. The lambdas capture nothing, so they convert to the plain
// function pointer type; they exist to drop the cache argument, which only the regular expression
// operator uses.
const std::map<std::string, OperatorFunc, std::less<>>& OperatorTable() {
  static const std::map<std::string, OperatorFunc, std::less<>> table = {
      {"regex_match", operatorRegexMatch},
      {">", [](const auto& o, const auto& v, PatternCache*) { return operatorGreaterThan(o, v); }},
      {">=",
       [](const auto& o, const auto& v, PatternCache*) { return operatorGreaterEqualThan(o, v); }},
      {"=", [](const auto& o, const auto& v, PatternCache*) { return operatorEuqal(o, v); }},
      {"<", [](const auto& o, const auto& v, PatternCache*) { return operatorLessThan(o, v); }},
      {"<=",
       [](const auto& o, const auto& v, PatternCache*) { return operatorLessEqualThan(o, v); }},
      {"contains",
       [](const auto& o, const auto& v, PatternCache*) { return operatorContains(o, v); }},
  };
  return table;
}

}  // namespace brim::baseline
