// Text encodings of Windows tool output: GB18030 (and its GBK subset) <-> UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace brim::utils {

// Decodes GB18030 bytes to UTF-8; an error on any byte sequence that is not GB18030.
Result<std::string> Gb18030ToUtf8(std::string_view bytes);

// Encodes UTF-8 text as GBK; an error when the text is not UTF-8 or has no GBK form.
Result<std::string> Utf8ToGbk(std::string_view text);

}  // namespace brim::utils
