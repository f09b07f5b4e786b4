/*
 * Turns the argument strings into a ParseOutcome and writes the usage text, both driven by one
 * static option table. ParseCommandLine walks the arguments from left to right, looks each name up
 * in the table, passes integer text through ParseInt and stores the value through the row's
 * pointer to member. The first error or help request ends the walk at once, so later arguments are
 * not looked at. Usage takes the defaults it prints from a newly built state::Options, the same
 * values a parse starts from.
 */
#include "daemon/main/flags.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace brim::main {

namespace {

enum class Type { kInt, kString };

// A row sets just the pointer that matches its type: ParseCommandLine and Usage choose by `type`
// and dereference that pointer without a null test.
struct Option {
  std::string_view name;
  Type type;
  std::string_view usage;
  int state::Options::*int_field = nullptr;
  std::string state::Options::*string_field = nullptr;
  // Values an integer option accepts beyond fitting in an int.
  int min = std::numeric_limits<int>::min();
  int max = std::numeric_limits<int>::max();
};

// Sorted by name, the order the usage lists them in.
const std::vector<Option>& Options() {
  // Built on the first call and kept until the process ends, so iterators taken from separate
  // calls belong to the same vector.
  static const std::vector<Option> options = {
      {"clientProcessName", Type::kString, "name of ui process", nullptr,
       &state::Options::clientProcessName},
      // A TCP port: a value beyond 16 bits would be cut down to another port when listening.
      {"grpcPort", Type::kInt, "grpc port", &state::Options::grpcPort, nullptr, 1, 65535},
      {"logAge", Type::kInt,
       "MaxAge is the maximum number of days to retain old log files based on the timestamp "
       "encoded in their filename",
       &state::Options::logAge, nullptr},
      {"logBackups", Type::kInt,
       "MaxBackups is the maximum number of old log files to retain.  The default is 5",
       &state::Options::logBackups, nullptr},
      {"logPath", Type::kString, "log output path", nullptr, &state::Options::logPath},
      {"logSize", Type::kInt,
       "MaxSize is the maximum size in megabytes of the log file before it gets",
       &state::Options::logSize, nullptr},
  };
  return options;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up, such as those of UTF-8 text, pass
  // through unchanged; as negative chars they would count as control characters and give `hex` a
  // negative index.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds every base ParseInt uses, so its `d >= base` test rejects punctuation the same way
  // it rejects an 8 in octal.
  return 99;
}

}  // namespace

bool ParseInt(std::string_view s, int& out, std::string& reason) {
  // The early returns below report this reason; the range check replaces it and success clears it.
  // `out` keeps its old value on failure.
  reason = "parse error";
  if (s.empty()) return false;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s[0] == '0' && s.size() > 1) {
    // Setting bit 0x20 turns an upper-case letter into lower case, so 0X1F and 0x1f take the same
    // path.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // For 017 the 0 is dropped and 17 is read in base 8, giving 15.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // the leading 0 counts as a digit for underscore placement
    }
  }
  if (s.empty() && base != 8) return false;
  // An underscore must sit between digits (or right after a base prefix).
  char previous = prefixed ? '0' : '!';
  std::uint64_t value = 0;
  bool any_digit = prefixed && base == 8;
  for (char c : s) {
    if (c == '_') {
      if (previous == '_' || previous == '!') return false;
      previous = '_';
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return false;
    // Saturate instead of wrapping; syntax errors later in the text still take precedence.
    if (value <= (1ULL << 40)) {
      // With value at most 2^40 and a base of at most 16, the result stays below 2^45. Once past
      // 2^40 it no longer changes and is still above the int maximum, so the range check below
      // rejects it.
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    any_digit = true;
    previous = c;
  }
  if (previous == '_' || !any_digit) {
    reason = "parse error";
    return false;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
  if (value > kMax + (negative ? 1 : 0)) {
    reason = "value out of range";
    return false;
  }
  // Negated in 64 bits because 2147483648 does not fit an int before it gets its sign.
  out = negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
  reason.clear();
  return true;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  auto fail = [&outcome](std::string message) {
    outcome.kind = ParseOutcome::Kind::kError;
    outcome.error = std::move(message);
    return outcome;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Catches "---x" and "-=5", where no name follows the one or two dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' splits: "-logPath=a=b" gives the value a=b, and "-logPath=" gives an
    // explicit empty value rather than taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = std::find_if(Options().begin(), Options().end(),
                           [&name](const Option& o) { return o.name == name; });
    if (it == Options().end()) {
      if (name == "help" || name == "h") {
        outcome.kind = ParseOutcome::Kind::kHelp;
        return outcome;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whole even when it starts with a dash: "-logPath -x" sets
      // logPath to -x.
      value = args[i++];
    }
    if (it->type == Type::kInt) {
      int number = 0;
      std::string reason;
      bool valid = ParseInt(value, number, reason);
      // 70000 fits an int and passes ParseInt, but fails here for grpcPort.
      if (valid && (number < it->min || number > it->max)) {
        valid = false;
        reason = "value out of range";
      }
      if (!valid) {
        return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + reason);
      }
      // A repeated option overwrites the earlier value, so the last one wins.
      outcome.options.*(it->int_field) = number;
    } else {
      outcome.options.*(it->string_field) = value;
    }
  }
  // `i` stands on the first non-option, just past a "--", or at the end, which leaves `rest`
  // empty.
  outcome.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

std::string Usage(std::string_view program) {
  const state::Options defaults;
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Option& option : Options()) {
    std::string line = "  -" + std::string(option.name);
    line += option.type == Type::kInt ? " int" : " string";
    line += "\n    \t";
    std::string usage(option.usage);
    // The replacement is six characters long and itself starts with a newline; stepping over all
    // six keeps the search from finding that newline again without end.
    for (std::size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    line += usage;
    if (option.type == Type::kInt) {
      int value = defaults.*(option.int_field);
      // A default of zero, like an empty string below, is left out of the text.
      if (value != 0) line += " (default " + std::to_string(value) + ")";
    } else {
      const std::string& value = defaults.*(option.string_field);
      if (!value.empty()) line += " (default " + Quote(value) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace brim::main
