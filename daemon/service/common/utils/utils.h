// Small process and file helpers shared by many packages, and the error helper that logs once
// where an error arises.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/logger/logger.h"
#include "platform/result.h"

namespace brim::utils {

// Items as "[a b c]", the way the system's log lines show a list.
std::string JoinBracketed(const std::vector<std::string>& items);

// The environment variable `name` (through the platform layer when there is one), or `fallback`
// when it is unset or empty.
std::string EnvOr(const char* name, std::string fallback);

inline constexpr std::string_view kDefaultLogFolder = "QorPylonCoreservice";

// The log file path: the logPath option's folder, or "<system drive>\QorPylonCoreservice\log",
// plus "BrimClientCoreService.log". Creates the folder when missing.
std::string GetLogPath();

// Joins path pieces with the platform's separator (no doubled separators).
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates `path` with all missing parents (mode 0755) unless it exists; errors are ignored.
void MkdirIfNotExist(const std::string& path);

// True when the path can be examined.
bool FileExists(const std::string& path);

enum class OpenMode {
  kCreateWriteOnly,  // create if missing; write from the start without truncating
  kAppendWriteOnly,  // create if missing; write at the end
};

// Writes `content` to `path`. When the file cannot be opened logs
// "Open file error: <reason>  path:<path>" and writes nothing.
void WriteFile(std::string_view content, const std::string& path, OpenMode mode);

// Replaces the file with one holding exactly `content`.
void NewFileWithContent(std::string_view content, const std::string& path);

// Whether `name` is a substring of a word of the process listing, from its first "System" on.
// An error when the listing holds no "System" (the listing could not be taken): the answer is
// unknown and callers keep what they knew.
Result<bool> ProcessListingContains(std::string_view listing, std::string_view name);

// Runs "cmd /C tasklist" and looks for `name` in its listing (see ProcessListingContains).
Result<bool> IsProcessExist(std::string_view name);

// Runs "taskkill.exe /f /im <image_name>" and waits for it; the outcome is ignored.
void KillProcess(std::string_view image_name);

// Logs `message` at error level and returns it as an error.
Error ThrowError(std::string message);

// The same with the pieces joined by plain concatenation.
template <typename A, typename B, typename... Rest>
Error ThrowError(const A& a, const B& b, const Rest&... rest) {
  return ThrowError(logger::Concat(a, b, rest...));
}

// ThrowError for an error of `subsystem` (logger::ErrorIn): the same entry and error.
Error ThrowErrorIn(logger::Subsystem subsystem, std::string message);

template <typename A, typename B, typename... Rest>
Error ThrowErrorIn(logger::Subsystem subsystem, const A& a, const B& b, const Rest&... rest) {
  return ThrowErrorIn(subsystem, logger::Concat(a, b, rest...));
}

}  // namespace brim::utils
