// The text-encoding seam on the Linux host (the same table runs on Windows under Wine).
#include <gtest/gtest.h>

#include <functional>

#include "platform/text.h"
#include "tests/platform/text_cases.h"

namespace brim::platform {
namespace {

void RunTable(const char* what, const std::function<Result<std::string>(std::string_view)>& convert,
              const auto& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(what) + ": " + c.name);
    auto out = convert(c.input);
    ASSERT_EQ(out.ok(), c.ok) << (out.ok() ? *out : out.message());
    if (c.ok) {
      EXPECT_EQ(*out, c.output);
    } else {
      EXPECT_EQ(out.message().rfind(c.output, 0), 0u) << out.message();
    }
  }
}

TEST(TextEncodingTest, Gb18030ToUtf8Table) {
  RunTable("Gb18030ToUtf8", &Gb18030ToUtf8, testing::kGb18030ToUtf8Cases);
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
