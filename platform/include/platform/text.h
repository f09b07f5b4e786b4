// Text encodings of Windows tool output and of the installer's files: GB18030 (and its GBK
// subset) <-> UTF-8. Real conversions on every system (iconv on POSIX, code pages 54936 and 936
// on Windows), so there is no fake.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace brim::platform {

// GB18030 bytes as UTF-8; an error at the first byte sequence that is not GB18030.
Result<std::string> Gb18030ToUtf8(std::string_view bytes);

// UTF-8 text as GBK (code page 936); an error for bad UTF-8 or a character GBK cannot hold.
Result<std::string> Utf8ToGbk(std::string_view text);

}  // namespace brim::platform
