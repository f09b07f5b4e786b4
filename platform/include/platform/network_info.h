// Network information seam: adapters with addresses, DNS servers, hardware address, counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
  bool dhcp_enabled = false;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
};

// Byte counters of one interface, under the name the adapter list gives it.
struct InterfaceCounters {
  std::string name;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
};

// The configuration Windows keeps for an adapter bound to TCP/IP (the properties of WMI's
// Win32_NetworkAdapterConfiguration that the system reads, and the ones naming the adapter).
struct AdapterConfiguration {
  int interface_index = 0;
  std::string caption;
  std::string description;
  std::string setting_id;
  bool dhcp_enabled = false;
  std::vector<std::string> dns_server_search_order;
  std::vector<std::string> default_ip_gateway;
  std::vector<std::string> ip_address;
  std::vector<std::string> ip_subnet;
  std::string mac_address;  // "00:1A:2B:3C:4D:5E" as WMI writes it, empty when none
};

// A proxy that the system's own settings (not the environment) give for a URL.
struct SystemProxy {
  // "WinHTTP:AutoDetect", "WinHTTP:AutoConfigUrl", "WinHTTP:NamedProxy", "WinHTTP:WinHttpDefault"
  std::string source;
  // As configured: "[scheme://][user[:password]@]host[:port]".
  std::string proxy;
};

class NetworkInfo {
 public:
  virtual ~NetworkInfo() = default;
  virtual Result<std::vector<NetAdapter>> Adapters() = 0;
  // The per-interface byte counters alone: far cheaper than the whole adapter list.
  virtual Result<std::vector<InterfaceCounters>> Counters() = 0;
  // The counters of the one interface Counters() names `name`, read afresh on every call;
  // nullopt when there is none. Cheaper still: a backend may keep where to read them until the
  // system reports a change of its interfaces. By default, Counters() searched.
  virtual Result<std::optional<InterfaceCounters>> CountersOf(const std::string& name);
  // Whether an adapter of this name (as Adapters() names it) exists: one look-up, not the list.
  virtual Result<bool> AdapterExists(const std::string& name) = 0;
  // The configuration of the TCP/IP-enabled adapter with this interface index; nullopt when
  // there is none.
  virtual Result<std::optional<AdapterConfiguration>> AdapterConfigurationByIndex(
      int interface_index) = 0;
  // The proxy the system's settings give for `url` and `scheme` ("http", "https" or "socks"),
  // looked up as WinHTTP does (auto-detection, the configuration script, the named proxy with
  // its bypass list, then the WinHTTP default); nullopt for a direct connection.
  virtual Result<std::optional<SystemProxy>> ProxyFor(const std::string& url,
                                                      const std::string& scheme) = 0;
  // One ICMP echo request to `ipv4` with `payload_size` bytes of payload and TTL 64; the round
  // trip of its reply, or an error (no reply within `timeout` included).
  virtual Result<std::chrono::microseconds> Echo(const std::string& ipv4, uint16_t sequence,
                                                 size_t payload_size,
                                                 std::chrono::milliseconds timeout) = 0;
  // The local address a UDP socket "connected" to `ip`:`port` takes (no datagram is sent).
  virtual Result<std::string> LocalAddressTowards(const std::string& ip, int port) = 0;
  // Binds and listens on `host`:`port` (IPv4 text) once and lets go again, to learn why a server
  // could not: the error is "bind: <system reason>" or "listen: <system reason>".
  virtual Status ProbeTcpListen(const std::string& host, int port) = 0;
};

// The configuration record of the adapter with `interface_index` in `adapters`; nullopt when
// there is none or it has no address (not bound to TCP/IP). Shared by the backends.
std::optional<AdapterConfiguration> ConfigurationFromAdapters(
    const std::vector<NetAdapter>& adapters, int interface_index);

// The proxy for `scheme` in a WinHTTP proxy list ("http=a:1;https=b:2;socks=c:3", or "a:1",
// which serves http and https); empty when the list names none.
std::string PickProxy(const std::string& list, const std::string& scheme);

// Whether `host` is matched by a WinHTTP bypass list ("<local>", "*.corp", "10.*", ...).
bool BypassMatches(const std::string& bypass_list, const std::string& host);

}  // namespace brim::platform
