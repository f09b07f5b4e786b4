// "route print" for the Linux host: the kernel's routing tables (/proc/net/route and
// /proc/net/ipv6_route) written in the layout Windows prints, so the system's own parser reads
// the machine's real routes.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brim::hosttools {

struct Ipv4Route {
  std::string destination;  // dotted
  std::string mask;
  std::string gateway;  // "On-link" for a directly reachable network
  std::string interface_address;
  unsigned metric = 0;
};

struct Ipv6Route {
  unsigned interface_index = 0;
  unsigned metric = 0;
  std::string destination;  // "fe80::/64"
  std::string gateway;      // "On-link" or an address
};

// Rows of /proc/net/route that are up; `addresses` gives each interface's first IPv4 address
// (the Interface column); an interface without one shows "On-link" there, as Windows does for
// interfaces without an address.
std::vector<Ipv4Route> ParseProcRoute(const std::string& text,
                                      const std::map<std::string, std::string>& addresses);

// Rows of /proc/net/ipv6_route; `indexes` gives each interface's index.
std::vector<Ipv6Route> ParseProcIpv6Route(const std::string& text,
                                          const std::map<std::string, unsigned>& indexes);

std::string RenderRoutePrint(const std::vector<Ipv4Route>& ipv4,
                             const std::vector<Ipv6Route>& ipv6);

}  // namespace brim::hosttools
