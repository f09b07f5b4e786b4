// tapctl's command line: "create --name NAME --hwid HWID" and "delete NAME".
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace brim::hosttools {

struct TapctlRequest {
  enum class Action { kCreate, kDelete };
  Action action = Action::kCreate;
  std::string name;  // the Windows adapter name
  std::string hwid;  // create only; "wintun" is the one we make
};

Result<TapctlRequest> ParseTapctlArgs(const std::vector<std::string>& args);

// How to call it, for error output.
inline constexpr char kTapctlUsage[] =
    "usage: tapctl.exe create --name NAME [--hwid wintun]\n"
    "       tapctl.exe delete NAME\n";

}  // namespace brim::hosttools
