// The text-encoding seam: one table for every build (iconv here, the code pages on Windows).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host_envs.h"
#include "platform/text.h"
#include "tests/platform/text_cases.h"

namespace brim::platform {
namespace {

bool FourByte(const testing::TextCase& c) { return std::string(c.name).rfind("four-byte", 0) == 0; }

// The cases `pick` keeps; how many ran, so a table that filters everything out is noticed.
int RunTable(const char* what, const std::function<Result<std::string>(std::string_view)>& convert,
             const auto& cases, bool (*pick)(const testing::TextCase&) = nullptr) {
  int ran = 0;
  for (const auto& c : cases) {
    if (pick != nullptr && !pick(c)) continue;
    ++ran;
    SCOPED_TRACE(std::string(what) + ": " + c.name);
    auto out = convert(c.input);
    EXPECT_EQ(out.ok(), c.ok) << (out.ok() ? *out : out.message());
    if (out.ok() != c.ok) continue;
    if (c.ok) {
      EXPECT_EQ(*out, c.output);
    } else {
      EXPECT_EQ(out.message().rfind(c.output, 0), 0u) << out.message();
    }
  }
  return ran;
}

TEST(TextEncodingTest, Gb18030ToUtf8Table) {
  EXPECT_GT(RunTable("Gb18030ToUtf8", &Gb18030ToUtf8, testing::kGb18030ToUtf8Cases,
                     [](const testing::TextCase& c) { return !FourByte(c); }),
            0);
}

// GB18030's own four-byte forms, which GBK lacks.
TEST(TextEncodingTest, Gb18030FourByteForms) {
  if (!HostHasGb18030()) {
    GTEST_SKIP() << "this system has no GB18030 code page (Wine 8 lacks code page 54936); the "
                    "backend decodes with GBK, which has no four-byte forms";
  }
  EXPECT_GT(RunTable("Gb18030ToUtf8", &Gb18030ToUtf8, testing::kGb18030ToUtf8Cases, &FourByte), 0);
}

TEST(TextEncodingTest, Utf8ToGbkTable) {
  RunTable("Utf8ToGbk", &Utf8ToGbk, testing::kUtf8ToGbkCases);
}

TEST(TextEncodingTest, LongTextRoundTripsAndLateErrorsAreLocated) {
  // Longer than any one conversion buffer, so the output is put together in pieces.
  std::string utf8;
  std::string gbk;
  for (int i = 0; i < 5000; ++i) {
    utf8 += "\xE4\xBD\xA0-";
    gbk += "\xC4\xE3-";
  }
  EXPECT_EQ(Utf8ToGbk(utf8).value_or(""), gbk);
  EXPECT_EQ(Gb18030ToUtf8(gbk).value_or(""), utf8);
  auto late = Gb18030ToUtf8(gbk + "\xFF");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.message(),
            "encoding: cannot convert byte " + std::to_string(gbk.size()) + " from GB18030");
}

}  // namespace
}  // namespace brim::platform
