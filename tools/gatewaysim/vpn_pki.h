// The VPN server's own throw-away PKI, made when the simulator starts: a CA, a server and a
// client certificate it issues, and an OpenVPN TLS-auth static key. All PEM/text, in memory.
#pragma once

#include <string>

#include "platform/result.h"

namespace brim::gatewaysim {

struct VpnPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
  std::string ta_key;  // "OpenVPN Static key V1" text: 256 random bytes as 16 hex lines
};

// EC P-256 keys; certificates valid from an hour ago for 30 days. The server certificate carries
// keyUsage and extendedKeyUsage serverAuth (clients check it with remote-cert-tls server), the
// client certificate clientAuth.
Result<VpnPki> MakeVpnPki();

// An OpenVPN static key file's text for `key` (must be 256 bytes).
std::string StaticKeyText(const std::string& key);

}  // namespace brim::gatewaysim
