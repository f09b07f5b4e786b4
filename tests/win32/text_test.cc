// The text-encoding seam with the Windows code pages (54936, 936): the Linux table, here too.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/text.h"
#include "tests/platform/text_cases.h"
#include "tests/win32/check.h"

namespace {

template <typename Convert, typename Cases>
void RunTable(const char* what, Convert convert, const Cases& cases) {
  // Wine 8 has no code page 54936: the backend falls back to GBK, which has no four-byte forms.
  const bool has_gb18030 = ::IsValidCodePage(54936) != 0;
  for (const auto& c : cases) {
    if (!has_gb18030 && std::string(c.name).rfind("four-byte", 0) == 0) {
      std::printf("text: no code page 54936 here, %s %s not checked\n", what, c.name);
      continue;
    }
    auto out = convert(c.input);
    const bool as_expected =
        out.ok() == c.ok && (c.ok ? *out == c.output : out.message().rfind(c.output, 0) == 0);
    if (!as_expected) {
      brim::wintest::Fail(__FILE__, __LINE__,
                          std::string(what) + " " + c.name + ": " +
                              (out.ok() ? "converted" : "error \"" + out.message() + "\""));
    }
  }
}

}  // namespace

int main() {
  RunTable("Gb18030ToUtf8", &brim::platform::Gb18030ToUtf8,
           brim::platform::testing::kGb18030ToUtf8Cases);
  RunTable("Utf8ToGbk", &brim::platform::Utf8ToGbk, brim::platform::testing::kUtf8ToGbkCases);
  return brim::wintest::Finish("text");
}
