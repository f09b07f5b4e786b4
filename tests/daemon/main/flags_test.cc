/*
 * Checks command line parsing by passing argument lists to ParseCommandLine and comparing the
 * outcome with tables of expected results. The outcome's kind decides what counts: options and
 * leftover arguments after success, the exact error text otherwise. Options that are not mentioned
 * must keep the defaults of state::Options. ParseInt and Usage are also called directly, for the
 * limits of int and for the help text. The syntax follows Go's flag package: one or two dashes, a
 * value after "=" or in the next argument, and integers with base prefixes and underscores.
 */
#include "daemon/main/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brim::main {
namespace {

using Kind = ParseOutcome::Kind;

TEST(CommandLine, ParsesGoStyleOptions) {
  struct Case {
    std::vector<std::string> args;
    state::Options want;
    std::vector<std::string> rest;
  };
  // Starts from the defaults and applies one change, so a row names only what differs and the loop
  // still checks that the other options were left alone.
  auto opts = [](auto change) {
    state::Options o;
    change(o);
    return o;
  };
  // Only the first "=" separates name from value, so "a=b" arrives whole. 0x2904 is 10496 + 4 =
  // 10500. A lone "-" is an ordinary argument and stays in the rest, unlike "--", which ends the
  // options and is dropped.
  const Case cases[] = {
      {{}, state::Options{}, {}},
      {{"-grpcPort", "10500"}, opts([](auto& o) { o.grpcPort = 10500; }), {}},
      {{"-grpcPort=10501"}, opts([](auto& o) { o.grpcPort = 10501; }), {}},
      {{"--grpcPort", "10502"}, opts([](auto& o) { o.grpcPort = 10502; }), {}},
      {{"--grpcPort=0x2904"}, opts([](auto& o) { o.grpcPort = 10500; }), {}},
      {{"-logSize", "-5"}, opts([](auto& o) { o.logSize = -5; }), {}},  // value taken as is
      {{"-logAge=010"}, opts([](auto& o) { o.logAge = 8; }), {}},       // leading 0: octal
      {{"-logBackups", "1_000"}, opts([](auto& o) { o.logBackups = 1000; }), {}},
      {{"-logPath", "D:\\logs", "-clientProcessName=BrimBrowser"},
       opts([](auto& o) {
         o.logPath = "D:\\logs";
         o.clientProcessName = "BrimBrowser";
       }),
       {}},
      {{"-logPath="}, state::Options{}, {}},
      {{"-logPath=a=b"}, opts([](auto& o) { o.logPath = "a=b"; }), {}},
      {{"-logSize", "2", "-logSize", "3"}, opts([](auto& o) { o.logSize = 3; }), {}},  // last wins
      // The first argument that is not an option ends them; "--" is consumed.
      {{"-logSize", "2", "extra", "-nope"},
       opts([](auto& o) { o.logSize = 2; }),
       {"extra", "-nope"}},
      {{"--", "-nope"}, state::Options{}, {"-nope"}},
      {{"-", "-nope"}, state::Options{}, {"-", "-nope"}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto got = ParseCommandLine(c.args);
    // Stops here on failure and prints the parser's message, since the options are only worth
    // comparing after success.
    ASSERT_EQ(got.kind, Kind::kOk) << got.error;
    // Options are compared field by field, so a new option needs a line of its own here to be
    // covered.
    EXPECT_EQ(got.options.grpcPort, c.want.grpcPort);
    EXPECT_EQ(got.options.clientProcessName, c.want.clientProcessName);
    EXPECT_EQ(got.options.logPath, c.want.logPath);
    EXPECT_EQ(got.options.logSize, c.want.logSize);
    EXPECT_EQ(got.options.logBackups, c.want.logBackups);
    EXPECT_EQ(got.options.logAge, c.want.logAge);
    EXPECT_EQ(got.rest, c.rest);
  }
}

TEST(CommandLine, RejectsMalformedOptionsAndRecognisesHelp) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string error;
  };
  // Names are case-sensitive, and messages show the flag with a single dash. "08" fails because
  // the leading 0 selects octal, which has no digit 8. An underscore must stand between digits, so
  // "1__0" and "_10" fail. Bad syntax outranks size: the long number ending in "x" is a parse
  // error although its digits alone would overflow. Help is also recognised after a valid option.
  const Case cases[] = {
      {{"-h"}, Kind::kHelp, ""},
      {{"-help"}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-grpcPort", "1", "-h"}, Kind::kHelp, ""},
      {{"-nope"}, Kind::kError, "flag provided but not defined: -nope"},
      {{"-Grpcport", "1"}, Kind::kError, "flag provided but not defined: -Grpcport"},
      {{"-grpcPort"}, Kind::kError, "flag needs an argument: -grpcPort"},
      {{"-logPath"}, Kind::kError, "flag needs an argument: -logPath"},
      {{"-grpcPort", "abc"}, Kind::kError, "invalid value \"abc\" for flag -grpcPort: parse error"},
      {{"-grpcPort="}, Kind::kError, "invalid value \"\" for flag -grpcPort: parse error"},
      {{"-logSize", "1.5"}, Kind::kError, "invalid value \"1.5\" for flag -logSize: parse error"},
      {{"-logAge", "08"}, Kind::kError, "invalid value \"08\" for flag -logAge: parse error"},
      {{"-logAge", "1__0"}, Kind::kError, "invalid value \"1__0\" for flag -logAge: parse error"},
      {{"-logAge", "_10"}, Kind::kError, "invalid value \"_10\" for flag -logAge: parse error"},
      {{"-logBackups", "99999999999"},
       Kind::kError,
       "invalid value \"99999999999\" for flag -logBackups: value out of range"},
      {{"-logBackups", "99999999999999999999999999x"},
       Kind::kError,
       "invalid value \"99999999999999999999999999x\" for flag -logBackups: parse error"},
      {{"---grpcPort", "1"}, Kind::kError, "bad flag syntax: ---grpcPort"},
      {{"-=1"}, Kind::kError, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto got = ParseCommandLine(c.args);
    EXPECT_EQ(got.kind, c.kind);
    // Help rows expect an empty message, so asking for help is not reported as an error.
    EXPECT_EQ(got.error, c.error);
  }
}

// A port that does not fit 16 bits must not wrap to another port; the other integer options take
// any int, and overflow of an int is malformed for every one of them.
TEST(CommandLine, IntegerOptionsRejectValuesOutsideTheirRange) {
  using O = state::Options;
  struct Case {
    const char* flag;
    // A pointer to member lets one loop read whichever option the row is about.
    int O::*field;
    const char* text;
    bool ok;
    int value;
    // Only the end of the message; the loop builds the part that quotes the value and names the
    // flag.
    const char* reason;
  };
  // The range must be checked before the number is narrowed. Cut to 32 bits, 4294971760 would
  // become 4464, a valid port, and 4294967303 would become 7; cut to 16 bits, 70000 would become
  // 4464 and -65535 would become 1. The smallest int is written as -2147483647 - 1 because
  // 2147483648 itself does not fit an int.
  const Case cases[] = {
      {"grpcPort", &O::grpcPort, "0", false, 0, "value out of range"},
      {"grpcPort", &O::grpcPort, "1", true, 1, ""},
      {"grpcPort", &O::grpcPort, "65535", true, 65535, ""},
      {"grpcPort", &O::grpcPort, "0xffff", true, 65535, ""},
      {"grpcPort", &O::grpcPort, "65536", false, 0, "value out of range"},
      {"grpcPort", &O::grpcPort, "70000", false, 0, "value out of range"},
      {"grpcPort", &O::grpcPort, "-1", false, 0, "value out of range"},
      {"grpcPort", &O::grpcPort, "-65535", false, 0, "value out of range"},
      {"grpcPort", &O::grpcPort, "4294971760", false, 0, "value out of range"},  // 2^32 + 4464
      {"grpcPort", &O::grpcPort, "99999999999999999999", false, 0, "value out of range"},
      {"grpcPort", &O::grpcPort, "12x", false, 0, "parse error"},
      {"logSize", &O::logSize, "-1", true, -1, ""},
      {"logSize", &O::logSize, "99999999999999999999", false, 0, "value out of range"},
      {"logBackups", &O::logBackups, "-2147483648", true, -2147483647 - 1, ""},
      {"logBackups", &O::logBackups, "-2147483649", false, 0, "value out of range"},
      {"logAge", &O::logAge, "2147483647", true, 2147483647, ""},
      {"logAge", &O::logAge, "4294967303", false, 0, "value out of range"},  // 2^32 + 7
      {"logAge", &O::logAge, "12x", false, 0, "parse error"},
  };
  for (const auto& c : cases) {
    const std::string flag = std::string("-") + c.flag;
    SCOPED_TRACE(flag + " " + c.text);
    // Flag and value go in as two arguments, so "-1" must be taken as the value and not as another
    // option.
    auto got = ParseCommandLine({flag, c.text});
    if (!c.ok) {
      EXPECT_EQ(got.kind, Kind::kError);
      EXPECT_EQ(got.error,
                std::string("invalid value \"") + c.text + "\" for flag " + flag + ": " + c.reason);
      continue;
    }
    ASSERT_EQ(got.kind, Kind::kOk) << got.error;
    // The dot binds tighter than ".*", so c.field is read first and then applied to got.options.
    EXPECT_EQ(got.options.*c.field, c.value);
  }
}

TEST(CommandLine, IntegerBoundaries) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  // These limits are those of int alone: "0" passes here, while grpcPort rejects it through a
  // check of its own. A prefix or sign without digits, a trailing underscore and a leading space
  // all fail.
  const Case cases[] = {
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"+7", true, 7},
      {"0", true, 0},
      {"0b101", true, 5},
      {"0o17", true, 15},
      {"0X1f", true, 31},
      {"0x", false, 0},
      {"-", false, 0},
      {"1_", false, 0},
      {" 1", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -99, so a call that reports success without storing a result is caught. After
    // a failure the value is not examined.
    int value = -99;
    std::string reason;
    EXPECT_EQ(ParseInt(c.text, value, reason), c.ok) << reason;
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(CommandLine, UsageListsOptionsLikeTheGoFlagPackage) {
  // Compared as a whole, so order and white space count: options sorted by name, then the
  // description after four spaces and a tab. A string default is quoted and a number is bare;
  // logPath shows no default.
  const std::string want =
      "Usage of brimcore:\n"
      "  -clientProcessName string\n"
      "    \tname of ui process (default \"QorPylon\")\n"
      "  -grpcPort int\n"
      "    \tgrpc port (default 10496)\n"
      "  -logAge int\n"
      "    \tMaxAge is the maximum number of days to retain old log files based on the timestamp "
      "encoded in their filename (default 7)\n"
      "  -logBackups int\n"
      "    \tMaxBackups is the maximum number of old log files to retain.  The default is 5 "
      "(default 5)\n"
      "  -logPath string\n"
      "    \tlog output path\n"
      "  -logSize int\n"
      "    \tMaxSize is the maximum size in megabytes of the log file before it gets (default 1)\n";
  EXPECT_EQ(Usage("brimcore"), want);
}

}  // namespace
}  // namespace brim::main
