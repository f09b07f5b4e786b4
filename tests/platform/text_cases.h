// Cases of the text-encoding seam: every build's backend answers the same table.
#pragma once

#include <string>

namespace brim::platform::testing {

struct TextCase {
  const char* name;
  std::string input;
  bool ok;
  std::string output;  // the converted bytes when ok, else the start of the error
};

inline const TextCase kGb18030ToUtf8Cases[] = {
    {"empty", "", true, ""},
    {"ascii", "Image Name  PID", true, "Image Name  PID"},
    {"two-byte", "\xC4\xE3\xBA\xC3", true, "\xE4\xBD\xA0\xE5\xA5\xBD"},         // 你好
    {"four-byte bmp", "\x81\x30\x81\x30", true, "\xC2\x80"},                    // U+0080
    {"four-byte supplementary", "\x90\x30\x81\x30", true, "\xF0\x90\x80\x80"},  // U+10000
    {"not gb18030", "ab\xFF", false, "encoding: cannot convert byte 2 from GB18030"},
    {"cut two-byte", "ok\xC4", false, "encoding: cannot convert byte 2 from GB18030"},
    {"cut four-byte", "\xC4\xE3\x81\x30", false, "encoding: cannot convert byte 2 from GB18030"},
};

inline const TextCase kUtf8ToGbkCases[] = {
    {"empty", "", true, ""},
    {"ascii", "echo off\r\n", true, "echo off\r\n"},
    {"chinese", "\xE4\xBD\xA0\xE5\xA5\xBD", true, "\xC4\xE3\xBA\xC3"},  // 你好
    {"outside gbk", "smile \xF0\x9F\x98\x80", false, "encoding: cannot convert byte 6 to GBK"},
    {"bad utf-8", "a\xFF", false, "encoding: cannot convert byte 1 to GBK"},
    {"cut utf-8", "ab\xE4\xBD", false, "encoding: cannot convert byte 2 to GBK"},
};

}  // namespace brim::platform::testing
