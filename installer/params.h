// The installer's one argument: base64 text of a JSON object with the service parameters.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace brim::installer {

struct ServiceParams {
  std::string Type;          // "create", "config", "start" or "stop"
  std::string ServiceName;   // Windows service name, also the process name the clean-up looks for
  std::string BrimFilePath;  // product folder: holds "logs" and receives the clean-up files
  std::string SourcePath;    // VPN executable to copy from
  std::string TargetPath;    // where the VPN executable must be
  std::string BinPath;       // the service's command line as the service manager holds it
};

// Standard alphabet with "=" padding; line breaks are skipped, anything else is an error.
Result<std::string> DecodeBase64(std::string_view text);

// Keys match without regard to case, unknown keys are ignored, missing keys and null values set
// nothing (the text stays empty). Anything but an object (or null), or a known key holding
// anything but text or null, is an error.
Result<ServiceParams> ParseServiceParams(std::string_view json);

}  // namespace brim::installer
