// The few file and text services of the operating system the installer needs. Paths are UTF-8;
// one implementation per system (os_posix.cc, os_win.cc), chosen by the build.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brim::installer::os {

// fopen with a UTF-8 path; the error carries the system's text.
Result<std::FILE*> OpenFile(const std::string& path, const char* mode);
Status RemoveFile(const std::string& path);
// Whether something is at `path`: false only when the system says it does not exist.
Result<bool> PathExists(const std::string& path);
// Flushes the stream and forces the file's data to disk.
Status SyncFile(std::FILE* file);
// UTF-8 to GBK (code page 936); an error for a character GBK cannot hold or bad UTF-8.
Result<std::string> Utf8ToGbk(std::string_view utf8);
std::tm LocalNow();

}  // namespace brim::installer::os
