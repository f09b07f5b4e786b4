// Network information seam: adapters with addresses, DNS servers, hardware address, counters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brim::platform {

struct NetAdapter {
  std::string name;              // friendly name ("Ethernet", "eth0")
  std::string description;       // driver description on Windows
  int index = 0;                 // interface index
  std::string hardware_address;  // raw bytes (6 for Ethernet), empty when none
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::vector<std::string> ipv4;  // "192.168.1.10"
  std::vector<std::string> ipv4_masks;
  std::vector<std::string> ipv6;
  std::vector<std::string> dns_servers;  // in the adapter's order
  std::vector<std::string> gateways;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
};

class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  virtual Result<std::vector<NetAdapter>> Adapters() = 0;
  // Binds and listens on `host`:`port` (IPv4 text) once and lets go again, to learn why a server
  // could not: the error is "bind: <system reason>" or "listen: <system reason>".
  virtual Status ProbeTcpListen(const std::string& host, int port) = 0;
};

}  // namespace brim::platform
