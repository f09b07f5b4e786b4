#pragma once

#include <string>

namespace brim::baseline {

// The device identity's OS-token match for this machine.
bool MatchOperatingSystemToken(const std::string& token);

}  // namespace brim::baseline
