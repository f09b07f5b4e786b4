// The comparison operators of script tests: (command output, expected value) -> pass.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/result.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace brim::baseline {

// Rules use a handful of patterns again and again: the owner of the checks keeps them compiled.
// Bounded, so values substituted from parameters cannot grow it without limit.
class PatternCache {
 public:
  static constexpr size_t kMaxPatterns = 256;
  // `pattern` compiled (check ok() on it: a pattern that does not compile is kept too).
  std::shared_ptr<const re2::RE2> Compiled(const std::string& pattern);
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> compiled_;
};

// An operator compares the output with the value; `patterns` (may be null) keeps compiled
// regular expressions.
using OperatorFunc = bool (*)(const std::string& output, const std::string& value,
                              PatternCache* patterns);

// Exactly seven entries, names matched exactly.
const std::map<std::string, OperatorFunc, std::less<>>& OperatorTable();

// Without `patterns` the pattern is compiled for this call alone.
bool operatorRegexMatch(const std::string& output, const std::string& value,
                        PatternCache* patterns = nullptr);
bool operatorGreaterThan(const std::string& output, const std::string& value);
bool operatorGreaterEqualThan(const std::string& output, const std::string& value);
bool operatorEuqal(const std::string& output, const std::string& value);
bool operatorLessThan(const std::string& output, const std::string& value);
bool operatorLessEqualThan(const std::string& output, const std::string& value);
bool operatorContains(const std::string& output, const std::string& value);

struct FloatPair {
  float output = 0;
  float value = 0;
};
// Both texts at single precision; an error (already logged) when either does not fit.
Result<FloatPair> parseFloatNumbers(const std::string& output, const std::string& value);

// Reads `text` whole as a decimal (or hexadecimal with exponent) floating-point number, also
// "inf"/"infinity"/"nan" with an optional sign; no surrounding blanks. Out of range is an error.
Result<double> ParseDouble(std::string_view text);
Result<float> ParseFloat(std::string_view text);

}  // namespace brim::baseline
