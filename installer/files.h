// File steps of the installer; each failure is written to the log and the caller goes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "installer/println.h"
#include "platform/result.h"

namespace brim::installer {

// Copies all bytes, creating or emptying the destination, and forces them to disk. The error is
// that of the first step that failed; a partly written destination stays.
Result<int64_t> copyFile(const std::string& source, const std::string& destination);

enum class FileEncoding { kGbk, kUtf16LeBom };

Status DeleteFile(const std::string& path);
// Opens (creating, emptying) `path`, writes `content` converted to `encoding`, closes it.
void WriteFile(Printer& out, std::string_view content, const std::string& path,
               FileEncoding encoding = FileEncoding::kGbk);
// Removes the file (logging a failure), then writes it anew.
void NewFileWithContent(Printer& out, std::string_view content, const std::string& path,
                        FileEncoding encoding = FileEncoding::kGbk);

}  // namespace brim::installer
