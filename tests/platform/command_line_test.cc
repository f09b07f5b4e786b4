// The Windows command line rendered from a Command: pure text, so it is checked on every system.
#include <gtest/gtest.h>

#include "platform/win32/command_line.h"

namespace brim::platform::win32 {
namespace {

TEST(BuildCommandLineTest, RawTailFollowsTheQuotedPartsExactlyAsGiven) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> raw_tail;
    std::string line;
  };
  const std::vector<Case> cases = {
      // cmd.exe reads the script from the raw line: inner quotes must reach it untouched.
      {"cmd.exe", {"/c"}, "echo \"a b\" & echo x\"y\"z", "cmd.exe /c echo \"a b\" & echo x\"y\"z"},
      {"C:\\Windows\\System32\\cmd.exe",
       {"/c"},
       "\"C:\\Program Files\\x.exe\" \"arg\"",
       "C:\\Windows\\System32\\cmd.exe /c \"C:\\Program Files\\x.exe\" \"arg\""},
      // Backslashes, trailing ones included, are not doubled; blanks at either end stay.
      {"C:\\Program Files\\x.exe",
       {"a b"},
       "  raw \\\"t\\ ",
       "\"C:\\Program Files\\x.exe\" \"a b\"   raw \\\"t\\ "},
      {"cmd.exe", {"/c"}, "", "cmd.exe /c "},
      {"x.exe", {}, "tail", "x.exe tail"},
      {"x.exe", {"a\"b"}, std::nullopt, "x.exe \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(BuildCommandLine(c.program, c.args, c.raw_tail), c.line);
  }
}

}  // namespace
}  // namespace brim::platform::win32
