// Built-in device checks: a file's SHA-1 digest, a running process, installed software.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace brim::baseline::checker {

// What a file check item ("05...") asks for.
struct FileCheckItem {
  std::string FilePath;       // "file_path"
  std::string Name;           // "name"
  std::string Sha1;           // "sha1"
  std::string SystemBit;      // "system_bit"
  std::string SystemVersion;  // "system_version"
  int64_t Tag = 0;            // "tag"
};

// What a process check item ("04...") asks for.
struct ProcessCheckItem {
  std::string DigitalSignature;  // "digital_signature"
  int64_t Id = 0;                // "id"
  std::string Name;              // "name"
  std::string ProcessName;       // "process_name"
  std::string System;            // "system"
  int64_t Tag = 0;               // "tag"
};

// What a software check item ("03...") asks for.
struct SoftwareCheckItem {
  int64_t Id = 0;         // "id"
  std::string Name;       // "name"
  std::string Publisher;  // "publisher"
  std::string SoftName;   // "soft_name"
  std::string System;     // "system"
  std::string BundleId;   // "bundle_id"
  int64_t Tag = 0;        // "tag"
};

// One entry of the machine's uninstall list.
struct WinSoftware {
  std::string DisplayName;
  std::string DisplayVersion;
  std::string Publisher;
  std::string InstallDate;
};

// Read from JSON text: keys without regard to case, unknown keys ignored; an error when the
// text is not a JSON object or a known key holds a value of the wrong type.
Result<FileCheckItem> ParseFileCheckItem(std::string_view json);
Result<ProcessCheckItem> ParseProcessCheckItem(std::string_view json);
Result<SoftwareCheckItem> ParseSoftwareCheckItem(std::string_view json);
// The software query's output: a JSON list only (a single object is an error).
Result<std::vector<WinSoftware>> ParseWinSoftwareList(std::string_view json);

// The uninstall-list query handed to PowerShell as one argument.
inline constexpr std::string_view kSoftwareQuery =
    "Get-ItemProperty HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*, "
    "HKLM:\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\* | "
    "Select-Object DisplayName, DisplayVersion, Publisher, InstallDate |  ConvertTo-Json";

// Time limit for one script or query run by the checks: env BRIM_SCRIPT_TIMEOUT_SECONDS
// (default 120), read once. When it passes the whole process tree is ended.
std::chrono::milliseconds ScriptTimeout();

// What bounds reading a file for its digest: the check's stop and its time limit, looked at
// before every block read.
struct ReadLimits {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The SHA-1 of a regular file as 40 lower-case hexadecimal characters. Anything else at the
// path (a FIFO, a device, a folder) is an error without being waited on, as is a read cut
// short by `limits`.
Result<std::string> SHA1File(const std::string& path, const ReadLimits& limits = {});
// True when the file's digest equals `sha1` without regard to case.
bool SafeCheckFileHash(const std::string& path, const std::string& sha1,
                       const ReadLimits& limits = {});
// True when a running process's image name is exactly `name` (case matters).
bool SafeCheckProcessByName(const std::string& name);
// True when an installed entry has exactly this display name and publisher; the uninstall-list
// query is ended (and the check fails) when it outlives `timeout` or `stop` is requested.
bool SafeCheckSoftWareByName(const std::string& soft_name, const std::string& publisher,
                             std::chrono::milliseconds timeout = ScriptTimeout(),
                             const std::stop_token& stop = {});

}  // namespace brim::baseline::checker
