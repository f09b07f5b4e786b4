// The command line: six options, each "-name value", "-name=value" or the same with "--".
// Parsing is a pure function; the caller prints and exits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/state/state.h"

namespace brim::main {

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  state::Options options;
  std::string error;              // e.g. "flag provided but not defined: -nope"
  std::vector<std::string> rest;  // arguments after the options (ignored by the service)
};

// `args` excludes the program name. An integer that does not fit an int, or a grpcPort outside
// 1-65535, is a malformed option.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option, sorted by name.
std::string Usage(std::string_view program);

// Integer syntax of the options: optional sign, base prefixes 0x/0o/0b or a leading 0 for octal,
// underscores between digits. False when malformed or out of range.
bool ParseInt(std::string_view text, int& out, std::string& reason);

}  // namespace brim::main
