// Resolves the gateway's name at the machine's own DNS servers, around the system resolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "daemon/lib/timing/timing.h"
#include "platform/network_info.h"
#include "platform/result.h"

namespace brim::utils {

// The waits of a lookup.
struct LookupWaits {
  // The 1 s pauses while no adapter is active (up to ten); a stop ends them, and the lookup
  // goes on with what it found. Not owned.
  timing::Clock* clock = &timing::RealClock();
  // Also ends the queries in flight: the lookup then fails.
  std::stop_token stop;
  // How long each DNS server may take to answer, through timing::Scaled.
  std::chrono::milliseconds query_timeout{2000};
};

// The first IPv4 address any DNS server of the machine gives for `domain`, or "" on failure.
// An address text is returned unchanged.
std::string LookupDomainIp(const std::string& domain, const LookupWaits& waits = {});

// The machine's IPv4 DNS servers as "a.b.c.d:53", in order and without repeats, or the defaults.
std::vector<std::string> ReadDnsConfig(const LookupWaits& waits = {});

// The active adapters that may serve as DNS sources (no loopback, tunnel or VM adapters).
Result<std::vector<platform::NetAdapter>> adapterAddresses();

// An upstream reply as the lookup reads it; `parsed` false when it is no well-formed message.
struct LookupReply {
  bool parsed = false;
  uint16_t id = 0;
  int rcode = 0;
  std::vector<std::string> answers;   // every answer record as text
  std::vector<std::string> answer_a;  // address text for A records, "" for others
};
LookupReply ParseLookupReply(std::span<const uint8_t> bytes);

// The query fan-out of LookupDomainIp against explicit "host:port" servers.
std::string lookupDomainIpAt(const std::string& domain, const std::vector<std::string>& servers,
                             const LookupWaits& waits = {});

}  // namespace brim::utils
