// Plain checks for the programs run under Wine: each failure is printed, the exit status is the
// number of failures.
#pragma once

#include <cstdio>
#include <string>

namespace brim::wintest {

// Counts failed checks in one function-local static that CHECK, CHECK_EQ and Finish share across
// the program; a failure is recorded and the run goes on.
inline int& Failures() {
  static int failures = 0;
  return failures;
}

inline void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what.c_str());
  ++Failures();
}

// Call last and return its result from main: the count is only printed, so three failures still
// give status 1.
inline int Finish(const char* name) {
  std::printf("%s: %s (%d failures)\n", name, Failures() == 0 ? "PASS" : "FAIL", Failures());
  return Failures() == 0 ? 0 : 1;
}

}  // namespace brim::wintest

// Variadic, so a condition with commas outside parentheses, as in a braced list, still arrives
// whole.
#define CHECK(...)                                                             \
  do {                                                                         \
    if (!(__VA_ARGS__)) brim::wintest::Fail(__FILE__, __LINE__, #__VA_ARGS__); \
  } while (0)

// Binding to references evaluates each argument once; a failure prints the expressions, not their
// values.
#define CHECK_EQ(a, b)                                                                \
  do {                                                                                \
    const auto& check_a = (a);                                                        \
    const auto& check_b = (b);                                                        \
    if (!(check_a == check_b)) brim::wintest::Fail(__FILE__, __LINE__, #a " == " #b); \
  } while (0)
