// Windows command-line quoting: each argument must come back whole from CommandLineToArgvW.
#include <gtest/gtest.h>

#include "platform/win32/command_line.h"

namespace brim::platform::win32 {
namespace {

TEST(QuoteWindowsArgument, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"stop", "stop"},
      {"", "\"\""},
      {"Brim Service", "\"Brim Service\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "\"a\\\"b\""},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // trailing backslash doubled
      {"C:\\dir\\", "C:\\dir\\"},                            // no quoting needed: left alone
      {"a\\\"b", "\"a\\\\\\\"b\""},                          // backslash before a quote
      {"a\\\\b c", "\"a\\\\b c\""},                          // inner backslashes stay
      {"binpath=\"C:\\x y\\b.exe\" --logPath \"C:\\l\\\"",
       "\"binpath=\\\"C:\\x y\\b.exe\\\" --logPath \\\"C:\\l\\\\\\\"\""},
      {"中文 名", "\"中文 名\""},
  };
  for (const auto& [arg, quoted] : cases) {
    EXPECT_EQ(QuoteWindowsArgument(arg), quoted) << arg;
  }
}

TEST(BuildCommandLine, ProgramThenQuotedArguments) {
  EXPECT_EQ(BuildCommandLine("C:\\Windows\\System32\\sc.exe", {"start", "My \"Svc\""}),
            "C:\\Windows\\System32\\sc.exe start \"My \\\"Svc\\\"\"");
  EXPECT_EQ(BuildCommandLine("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
  EXPECT_EQ(BuildCommandLine("a.exe", {"", "b"}), "a.exe \"\" b");
}

}  // namespace
}  // namespace brim::platform::win32
