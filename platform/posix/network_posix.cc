// Network adapters of the Linux host.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/posix/posix_backends.h"

namespace brim::platform::posix {

namespace {

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// "aa:bb:cc:dd:ee:ff" as raw bytes; an all-zero address (loopback) counts as none.
std::string ParseHardwareAddress(const std::string& text) {
  std::string bytes;
  bool any_set = false;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    if (part.empty() || part.size() > 2) return {};
    char* end = nullptr;
    const unsigned long byte = std::strtoul(part.c_str(), &end, 16);
    if (*end != '\0') return {};
    any_set = any_set || byte != 0;
    bytes.push_back(static_cast<char>(byte));
  }
  return any_set ? bytes : std::string();
}

uint64_t ReadCounter(const std::string& path) {
  const auto line = ReadFirstLine(path);
  if (!line) return 0;
  return std::strtoull(line->c_str(), nullptr, 10);
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

// Device name -> adapter name, from the files tapctl writes (see NetworkFiles).
std::vector<std::pair<std::string, std::string>> ReadAdapterMap(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> map;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string device = it->path().filename().string();
    if (device.empty() || device.front() == '.' || !it->is_regular_file(ec)) continue;
    const auto adapter = ReadFirstLine(it->path().string());
    if (adapter && !adapter->empty()) map.emplace_back(device, *adapter);
  }
  return map;
}

}  // namespace

std::vector<std::string> ParseResolvConf(const std::string& text) {
  std::vector<std::string> servers;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword;
    std::string address;
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
    // A scope suffix ("fe80::1%eth0") is not part of the address.
    address = address.substr(0, address.find('%'));
    in6_addr probe6{};
    in_addr probe4{};
    if (inet_pton(AF_INET, address.c_str(), &probe4) != 1 &&
        inet_pton(AF_INET6, address.c_str(), &probe6) != 1) {
      continue;
    }
    if (std::find(servers.begin(), servers.end(), address) == servers.end())
      servers.push_back(address);
  }
  return servers;
}

std::vector<std::pair<std::string, std::string>> ParseRouteTable(const std::string& text) {
  constexpr unsigned kRouteUp = 0x1;
  constexpr unsigned kRouteGateway = 0x2;
  std::vector<std::pair<std::string, std::string>> gateways;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags_text;
    if (!(fields >> iface >> destination >> gateway >> flags_text)) continue;
    char* end = nullptr;
    const unsigned long flags = std::strtoul(flags_text.c_str(), &end, 16);
    if (*end != '\0' || (flags & kRouteUp) == 0 || (flags & kRouteGateway) == 0) continue;
    if (destination != "00000000") continue;
    // The kernel writes the address in host byte order as hex.
    const unsigned long raw = std::strtoul(gateway.c_str(), &end, 16);
    if (*end != '\0' || gateway.size() != 8) continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(raw);
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    const std::pair<std::string, std::string> entry{iface, dotted};
    if (std::find(gateways.begin(), gateways.end(), entry) == gateways.end())
      gateways.push_back(entry);
  }
  return gateways;
}

PosixNetworkInfo::PosixNetworkInfo(NetworkFiles files) : files_(std::move(files)) {}

Result<std::vector<NetAdapter>> PosixNetworkInfo::Adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    const int err = errno;
    return MakeError("getifaddrs: " + std::generic_category().message(err), err);
  }
  std::vector<NetAdapter> adapters;
  auto adapter_for = [&adapters](const std::string& name) -> NetAdapter& {
    for (auto& adapter : adapters) {
      if (adapter.name == name) return adapter;
    }
    adapters.emplace_back();
    adapters.back().name = name;
    return adapters.back();
  };
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetAdapter& adapter = adapter_for(entry->ifa_name);
    adapter.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    adapter.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    adapter.point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
    if (entry->ifa_addr == nullptr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      adapter.ipv4.push_back(AddressText(entry->ifa_addr));
      adapter.ipv4_masks.push_back(entry->ifa_netmask != nullptr ? AddressText(entry->ifa_netmask)
                                                                 : "");
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      adapter.ipv6.push_back(AddressText(entry->ifa_addr));
    }
  }
  ::freeifaddrs(list);
  // An interface without any address (a TUN device before its tunnel is up) is listed too.
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* entry = names; entry->if_index != 0 && entry->if_name != nullptr;
         ++entry) {
      const std::string name = entry->if_name;
      if (std::any_of(adapters.begin(), adapters.end(),
                      [&name](const NetAdapter& a) { return a.name == name; })) {
        continue;
      }
      NetAdapter& adapter = adapter_for(name);
      const unsigned long flags = std::strtoul(
          ReadFirstLine(files_.sys_class_net + "/" + name + "/flags").value_or("0").c_str(),
          nullptr, 16);
      adapter.up = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
      adapter.loopback = (flags & IFF_LOOPBACK) != 0;
      adapter.point_to_point = (flags & IFF_POINTOPOINT) != 0;
    }
    ::if_freenameindex(names);
  }

  const std::vector<std::string> dns = ParseResolvConf(ReadFile(files_.resolv_conf).value_or(""));
  const auto gateways = ParseRouteTable(ReadFile(files_.proc_net_route).value_or(""));
  for (auto& adapter : adapters) {
    const std::string sys = files_.sys_class_net + "/" + adapter.name;
    adapter.index = static_cast<int>(::if_nametoindex(adapter.name.c_str()));
    if (adapter.index == 0) {
      adapter.index = static_cast<int>(ReadCounter(sys + "/ifindex"));
    }
    adapter.hardware_address = ParseHardwareAddress(ReadFirstLine(sys + "/address").value_or(""));
    adapter.bytes_received = ReadCounter(sys + "/statistics/rx_bytes");
    adapter.bytes_sent = ReadCounter(sys + "/statistics/tx_bytes");
    std::error_code ec;
    const auto driver = std::filesystem::read_symlink(sys + "/device/driver", ec);
    adapter.description = ec ? adapter.name : driver.filename().string();
    if (adapter.up && !adapter.loopback && !adapter.ipv4.empty()) adapter.dns_servers = dns;
    for (const auto& [iface, gateway] : gateways) {
      if (iface == adapter.name) adapter.gateways.push_back(gateway);
    }
  }
  const std::string map_dir =
      files_.adapter_map.empty() ? DefaultHostRoot() + "/adapters" : files_.adapter_map;
  for (const auto& [device, adapter_name] : ReadAdapterMap(map_dir)) {
    for (auto& adapter : adapters) {
      if (adapter.name == device) {
        adapter.description = device;
        adapter.name = adapter_name;
      }
    }
  }
  return adapters;
}

Status PosixNetworkInfo::ProbeTcpListen(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return MakeError("bind: invalid address " + host + ":" + std::to_string(port), EINVAL);
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return MakeError(std::string("socket: ") + std::generic_category().message(errno), errno);
  // As a server would bind: a port left in TIME_WAIT is not the reason.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  Status result;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    result = MakeError(std::string("bind: ") + std::generic_category().message(errno), errno);
  } else if (::listen(fd, 1) != 0) {
    result = MakeError(std::string("listen: ") + std::generic_category().message(errno), errno);
  }
  ::close(fd);
  return result;
}

}  // namespace brim::platform::posix
