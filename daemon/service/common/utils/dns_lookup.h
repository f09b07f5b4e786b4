// Resolves the gateway's name at the machine's own DNS servers, around the system resolver.
#pragma once

#include <string>
#include <vector>

#include "platform/network_info.h"
#include "platform/result.h"

namespace brim::utils {

// The first IPv4 address any DNS server of the machine gives for `domain`, or "" on failure.
// An address text is returned unchanged.
std::string LookupDomainIp(const std::string& domain);

// The machine's IPv4 DNS servers as "a.b.c.d:53", in order and without repeats, or the defaults.
std::vector<std::string> ReadDnsConfig();

// The active adapters that may serve as DNS sources (no loopback, tunnel or VM adapters).
Result<std::vector<platform::NetAdapter>> adapterAddresses();

// The query fan-out of LookupDomainIp against explicit "host:port" servers.
std::string lookupDomainIpAt(const std::string& domain, const std::vector<std::string>& servers);

}  // namespace brim::utils
