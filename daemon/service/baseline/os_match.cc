/*
 * Forwards an OS token to machineid and returns its answer unchanged.
 */
#include "daemon/service/baseline/os_match.h"

#include "daemon/lib/machineid/machineid.h"

namespace brim::baseline {

bool MatchOperatingSystemToken(const std::string& token) {
  return machineid::MatchOperatingSystem(token);
}

}  // namespace brim::baseline
