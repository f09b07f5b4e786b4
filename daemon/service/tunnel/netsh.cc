/*
 * Builds the netsh command lines that read and change an adapter's DNS settings, and parses what
 * the two show commands print. Nothing is run here: the caller runs a command and hands its output
 * to the parser together with the tool's encoding. The index found in the interface listing is the
 * argument for the commands that follow. Both parsers decode line by line, so an undecodable line
 * is reported and the others are still read.
 */
#include "daemon/service/tunnel/netsh.h"

#include <re2/re2.h>

#include <utility>

#include "platform/text.h"

namespace brim::tunnel {

namespace {

platform::Command Netsh(std::vector<std::string> args) {
  platform::Command command;
  command.program = std::string(kNetsh);
  command.args = std::move(args);
  return command;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Returns a view into the line, valid only as long as the line's text. A blank line gives an empty
// view, which IsInterfaceIndex rejects.
std::string_view FirstField(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  return line.substr(start, end - start);
}

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool Contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// Only the GB18030 path can fail; bytes in another encoding are copied without a check.
Result<std::string> Decode(std::string_view bytes, platform::TextEncoding encoding) {
  if (encoding == platform::TextEncoding::kGb18030) return platform::Gb18030ToUtf8(bytes);
  return std::string(bytes);
}

}  // namespace

platform::Command ShowInterfacesCommand() {
  return Netsh({"interface", "ipv4", "show", "interfaces"});
}

platform::Command ShowDnsCommand(const std::string& index) {
  return Netsh({"interface", "ip", "show", "dns", index});
}

platform::Command SetLoopbackDnsCommand(const std::string& index) {
  // With validate=no netsh does not test whether the server answers before it accepts the address.
  return Netsh({"interface", "ip", "set", "dns", index, "static", std::string(kLoopbackDns),
                "primary", "validate=no"});
}

platform::Command RestoreDhcpDnsCommand(const std::string& index) {
  return Netsh({"interface", "ipv4", "set", "dnsservers", index, "dhcp"});
}

platform::Command RestorePrimaryDnsCommand(const std::string& index, const std::string& dns1) {
  return Netsh({"interface", "ip", "set", "dns", index, "static", dns1, "primary", "validate=no"});
}

platform::Command RestoreSecondaryDnsCommand(const std::string& index, const std::string& dns2) {
  return Netsh({"interface", "ip", "add", "dns", index, dns2, "index=2", "validate=no"});
}

bool IsInterfaceIndex(std::string_view text) {
  // Checks the form only: "0" and "9999999999" pass, while "+7", "12a" and eleven digits do not.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

InterfaceListing ParseInterfaceListing(std::string_view output, platform::TextEncoding encoding) {
  InterfaceListing listing;
  bool first = true;
  // Only lines ended by a line feed are read; what follows the last one is an unfinished line.
  for (size_t end = output.find('\n'); end != std::string_view::npos; end = output.find('\n')) {
    // Splitting before decoding works because no byte of a multi-byte GB18030 character equals a
    // line feed.
    const std::string_view raw = output.substr(0, end + 1);
    output.remove_prefix(end + 1);
    auto decoded = Decode(raw, encoding);
    if (!decoded) {
      listing.problems.push_back({NetshLineProblem::Kind::kUndecodable, decoded.message()});
      continue;
    }
    const std::string_view line = WithoutLineEnd(*decoded);
    if (!first) listing.lines.push_back('\n');
    listing.lines.append(line);
    first = false;
    // "disconnected" contains "connected", so it needs its own test. Once an index is found, later
    // lines are only added to the text. A line such as "11 10 1500 connected LAN" gives "11".
    if (listing.index || !Contains(line, "connected") || Contains(line, "disconnected") ||
        Contains(line, "Loopback")) {
      continue;
    }
    const std::string_view field = FirstField(line);
    if (!IsInterfaceIndex(field)) {
      // A matching line without a usable index is noted and the search goes on with the next line.
      listing.problems.push_back({NetshLineProblem::Kind::kNoIndex, std::string(line)});
      continue;
    }
    listing.index = std::string(field);
  }
  return listing;
}

DnsListing ParseDnsListing(std::string_view output, platform::TextEncoding encoding) {
  DnsListing listing;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view raw = output.substr(0, end);
    // Here a last line without a line feed is read too: substr has taken the rest, and the whole
    // remainder is removed, which ends the loop.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    auto decoded = Decode(raw, encoding);
    if (!decoded) {
      listing.undecodable.push_back(decoded.message());
      continue;
    }
    const std::string_view line = WithoutLineEnd(*decoded);
    if (line.empty()) continue;
    if (!listing.text.empty()) listing.text.push_back('\n');
    listing.text.append(line);
  }

  // Matched against the whole text from each position on, so word boundaries see the
  // characters before the position.
  static const RE2 kIpv4(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  const re2::StringPiece text(listing.text);
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size() && kIpv4.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    listing.addresses.emplace_back(match.data(), match.size());
    pos = static_cast<size_t>(match.data() - text.data()) + match.size();
  }
  // info stays unset without an address, but the text is still returned for the caller's log.
  if (listing.addresses.empty()) return listing;

  model::NetInterfaceDNSInfo info;
  info.DNS1 = listing.addresses[0];
  if (listing.addresses.size() > 1) info.DNS2 = listing.addresses[1];
  // The whole text is searched, with case, so "DHCP" on another line than the address also counts.
  info.DHCP = Contains(listing.text, "DHCP");
  listing.info = std::move(info);
  return listing;
}

}  // namespace brim::tunnel
