// The comparison operators of script tests: (command output, expected value) -> pass.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brim::baseline {

using OperatorFunc = bool (*)(const std::string& output, const std::string& value);

// Exactly seven entries, names matched exactly.
const std::map<std::string, OperatorFunc, std::less<>>& OperatorTable();

bool operatorRegexMatch(const std::string& output, const std::string& value);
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
