// Text encodings of Windows tool output: GB18030 (and its GBK subset) <-> UTF-8. The
// conversions are the platform layer's; the daemon's code names them here.
#pragma once

#include "platform/text.h"

namespace brim::utils {

// Decodes GB18030 bytes to UTF-8; an error on any byte sequence that is not GB18030.
using platform::Gb18030ToUtf8;

// Encodes UTF-8 text as GBK; an error when the text is not UTF-8 or has no GBK form.
using platform::Utf8ToGbk;

}  // namespace brim::utils
