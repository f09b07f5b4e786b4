/*
 * Converts the kernel's two routing tables into route records and prints those in the Windows
 * layout. Each parser goes line by line, drops rows that are too short, not up or not valid hex,
 * and looks the interface name up in a map the caller supplies. The two kernel files differ in
 * form: the IPv4 one has a title line and a decimal metric, the IPv6 one has no titles and writes
 * its numbers in hex. The renderer works on the finished records alone and keeps their order.
 */
#include "tools/hosttools/route_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace brim::hosttools {

namespace {

// Bits of the kernel's hexadecimal flags column; flags "0003" mean a route that is up and goes
// through a gateway.
constexpr unsigned kRouteUp = 0x1;
constexpr unsigned kRouteGateway = 0x2;

// The kernel writes IPv4 addresses as host-order hex.
bool HexIpv4(const std::string& hex, std::string& dotted) {
  if (hex.size() != 8) return false;
  char* end = nullptr;
  const unsigned long raw = std::strtoul(hex.c_str(), &end, 16);
  if (*end != '\0') return false;
  in_addr address{};
  // No byte swap here: on a little-endian host "0101A8C0" is stored as the bytes C0 A8 01 01,
  // which inet_ntop reads as 192.168.1.1.
  address.s_addr = static_cast<in_addr_t>(raw);
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return false;
  dotted = text;
  return true;
}

// Unlike the IPv4 form, the 32 digits stand in network order without colons, so each pair is one
// byte from left to right: "fe80..." starts with the bytes fe and 80.
bool HexIpv6(const std::string& hex, std::string& text) {
  if (hex.size() != 32) return false;
  in6_addr address{};
  for (size_t i = 0; i < 16; ++i) {
    char* end = nullptr;
    const std::string pair = hex.substr(i * 2, 2);
    const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    address.s6_addr[i] = static_cast<unsigned char>(byte);
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &address, buffer, sizeof buffer) == nullptr) return false;
  text = buffer;
  return true;
}

// Aligns to the right and never cuts: a text longer than the width shifts the rest of its row
// instead of losing digits.
std::string Padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

std::vector<Ipv4Route> ParseProcRoute(const std::string& text,
                                      const std::map<std::string, std::string>& addresses) {
  std::vector<Ipv4Route> routes;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags_text, refcnt, use, metric, mask;
    // Reading stops at the mask, so further columns are ignored; a line with fewer than eight
    // fields is skipped.
    if (!(fields >> iface >> destination >> gateway >> flags_text >> refcnt >> use >> metric >>
          mask)) {
      continue;
    }
    const unsigned long flags = std::strtoul(flags_text.c_str(), nullptr, 16);
    if ((flags & kRouteUp) == 0) continue;
    Ipv4Route route;
    std::string gateway_text;
    if (!HexIpv4(destination, route.destination) || !HexIpv4(mask, route.mask) ||
        !HexIpv4(gateway, gateway_text)) {
      continue;
    }
    // The flag decides, not the address: without it the gateway column holds no usable next hop.
    route.gateway = (flags & kRouteGateway) != 0 ? gateway_text : "On-link";
    const auto found = addresses.find(iface);
    route.interface_address = found != addresses.end() ? found->second : "On-link";
    route.metric = static_cast<unsigned>(std::strtoul(metric.c_str(), nullptr, 10));
    routes.push_back(std::move(route));
  }
  return routes;
}

std::vector<Ipv6Route> ParseProcIpv6Route(const std::string& text,
                                          const std::map<std::string, unsigned>& indexes) {
  std::vector<Ipv6Route> routes;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, source_prefix, next_hop, metric, refcnt, use, flags,
        iface;
    if (!(fields >> destination >> prefix >> source >> source_prefix >> next_hop >> metric >>
          refcnt >> use >> flags >> iface)) {
      continue;
    }
    if ((std::strtoul(flags.c_str(), nullptr, 16) & kRouteUp) == 0) continue;
    Ipv6Route route;
    std::string next_hop_text;
    if (!HexIpv6(destination, route.destination) || !HexIpv6(next_hop, next_hop_text)) continue;
    // The prefix length is hex too: "40" becomes "/64" and "80" becomes "/128".
    route.destination += "/" + std::to_string(std::strtoul(prefix.c_str(), nullptr, 16));
    // inet_ntop writes the all-zero address as "::", which the kernel gives for a route without a
    // next hop.
    route.gateway = next_hop_text == "::" ? "On-link" : next_hop_text;
    // Base 16 here, against base 10 in the IPv4 table: "00000400" is metric 1024.
    route.metric = static_cast<unsigned>(std::strtoul(metric.c_str(), nullptr, 16));
    const auto found = indexes.find(iface);
    // Index 0 marks an interface missing from the map, since real interface indexes start at 1.
    route.interface_index = found != indexes.end() ? found->second : 0;
    routes.push_back(std::move(route));
  }
  return routes;
}

std::string RenderRoutePrint(const std::vector<Ipv4Route>& ipv4,
                             const std::vector<Ipv6Route>& ipv6) {
  const std::string rule(75, '=');
  std::ostringstream out;
  out << rule << "\n\nIPv4 Route Table\n" << rule << "\nActive Routes:\n";
  out << "Network Destination        Netmask          Gateway       Interface  Metric\n";
  for (const auto& route : ipv4) {
    // The widths place the address columns under their titles, ending at columns 17, 34, 51 and
    // 67. A dotted address has at most 15 characters, so neighbours stay separated by a space even
    // in the 16-wide column.
    out << Padded(route.destination, 17) << Padded(route.mask, 17) << Padded(route.gateway, 17)
        << Padded(route.interface_address, 16) << Padded(std::to_string(route.metric), 7) << "\n";
  }
  out << rule << "\nPersistent Routes:\n  None\n\nIPv6 Route Table\n"
      << rule << "\nActive Routes:\n If Metric Network Destination      Gateway\n";
  for (const auto& route : ipv6) {
    std::string destination = route.destination;
    // A destination of 24 characters or more is kept whole; the space written after it still
    // separates it from the gateway.
    if (destination.size() < 24) destination += std::string(24 - destination.size(), ' ');
    out << Padded(std::to_string(route.interface_index), 3)
        << Padded(std::to_string(route.metric), 7) << " " << destination << " " << route.gateway
        << "\n";
  }
  out << rule << "\nPersistent Routes:\n  None\n";
  return out.str();
}

}  // namespace brim::hosttools
