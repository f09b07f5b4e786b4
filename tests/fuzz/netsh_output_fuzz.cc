// netsh output as the Windows 7 DNS path reads it: the interface listing and one interface's DNS
// settings, decoded as UTF-8 and as GB18030. An index found is a run of digits heading a
// connected, non-loopback line; every address is a dotted quad of the text; the record agrees
// with the addresses.
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/service/tunnel/netsh.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

bool IsDottedQuad(std::string_view text) {
  int parts = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

void CheckListing(std::string_view input, brim::platform::TextEncoding encoding) {
  const auto listing = brim::tunnel::ParseInterfaceListing(input, encoding);
  if (listing.index) {
    Check(brim::tunnel::IsInterfaceIndex(*listing.index));
    Check(listing.lines.find(*listing.index) != std::string::npos);
    Check(listing.lines.find("connected") != std::string::npos);
  }
  Check(listing.lines.find('\r') == std::string::npos || input.find('\r') != std::string::npos);

  const auto dns = brim::tunnel::ParseDnsListing(input, encoding);
  Check(dns.text.find("\n\n") == std::string::npos);
  for (const auto& address : dns.addresses) {
    Check(IsDottedQuad(address));
    Check(dns.text.find(address) != std::string::npos);
  }
  Check(dns.info.has_value() == !dns.addresses.empty());
  if (dns.info) {
    Check(dns.info->DNS1 == dns.addresses[0]);
    Check(dns.info->DNS2 == (dns.addresses.size() > 1 ? dns.addresses[1] : std::string()));
    Check(dns.info->DHCP == (dns.text.find("DHCP") != std::string::npos));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  const std::string_view input = brim::fuzz::Text(data, size);
  CheckListing(input, brim::platform::TextEncoding::kUtf8);
  CheckListing(input, brim::platform::TextEncoding::kGb18030);
  return 0;
}
