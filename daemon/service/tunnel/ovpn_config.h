// The OpenVPN settings record's session part, and the prefix conversion used for tunnel routes.
#pragma once

#include <string>

#include "daemon/model/model.h"
#include "platform/result.h"

namespace brim::tunnel {

// Clears the session material (credentials, remotes, routes) of `config`; Proto and the common
// settings stay.
void CleanOvpnConfig(model::Ovpn& config);

// The same on the process-wide record, as one update.
void CleanOvpnConfig();

struct IPNetMask {
  std::string ip;  // the address as written (not reduced to the network address), canonical text
  bool is_v4 = false;
  std::string mask;  // first four bytes of the prefix's mask, dotted decimal
};

// Parses "address/prefix-length". Fails when the address or the prefix length is not valid for
// the address family.
Result<IPNetMask> ParseIPNetMask(const std::string& prefix);

}  // namespace brim::tunnel
