// "route print" on the Linux host: the machine's routing tables in the Windows layout.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/hosttools/route_table.h"

namespace {

// A file that cannot be opened gives empty text, which the parsers turn into an empty list of
// routes.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "print") {
    std::cerr << "usage: route print\n";
    return 1;
  }
  std::map<std::string, std::string> addresses;
  std::map<std::string, unsigned> indexes;
  ifaddrs* list = nullptr;
  // If this fails both maps stay empty, and the routes are still printed, with "On-link" as
  // interface and index 0.
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_name == nullptr) continue;
      // The index is stored before the address check, so an interface without IPv4 still has one
      // for the IPv6 table.
      indexes.emplace(entry->ifa_name, ::if_nametoindex(entry->ifa_name));
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                  sizeof text);
      // An interface appears once per address; emplace ignores a key it already holds, so the
      // first IPv4 address stays.
      addresses.emplace(entry->ifa_name, text);
    }
    ::freeifaddrs(list);
  }
  std::cout << brim::hosttools::RenderRoutePrint(
      brim::hosttools::ParseProcRoute(ReadFile("/proc/net/route"), addresses),
      brim::hosttools::ParseProcIpv6Route(ReadFile("/proc/net/ipv6_route"), indexes));
  return 0;
}
