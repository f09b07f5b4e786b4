// Network helpers shared by the backends: pure text and record work, no OS call.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/network_info.h"
#include "platform/strings.h"

namespace brim::platform {

Result<std::optional<InterfaceCounters>> NetworkInfo::CountersOf(const std::string& name) {
  auto counters = Counters();
  if (!counters) return counters.error();
  for (auto& counter : *counters) {
    if (counter.name == name) return std::optional<InterfaceCounters>(std::move(counter));
  }
  return std::optional<InterfaceCounters>();
}

namespace {

// Entries separated by ';', ',' or white space, empty ones dropped.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> entries;
  std::string current;
  for (const char c : list) {
    if (c == ';' || c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!current.empty()) entries.push_back(std::move(current));
      // A moved-from string holds an unspecified value, so it must be cleared before the next
      // entry is collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last entry has no separator after it, so the loop leaves it here.
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

// '*' matches any run of characters; the rest compares without regard to case.
bool WildcardMatch(const std::string& pattern, const std::string& text) {
  // Compares the bytes as they stand, so the caller has to lower both strings first, as
  // BypassMatches does.
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string::npos;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // On a mismatch the last '*' swallows one more character and matching restarts behind it.
      // With "*.corp" and "a.b.corp" the first dot matches, 'c' fails against 'b', and the retries
      // reach the second dot, where the rest fits.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // A pattern with characters left over does not match: the whole text and the whole pattern must
  // be used up.
  return p == pattern.size();
}

// Two bytes 0x0A and 0xAB give "0A:AB". The cast to unsigned char keeps a negative char from being
// sign-extended to eight hex digits.
std::string MacText(const std::string& bytes) {
  std::string text;
  for (const char byte : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(byte));
    if (!text.empty()) text += ':';
    text += pair;
  }
  return text;
}

}  // namespace

// An adapter without any address gives the same empty result as an unknown index, so a caller
// cannot tell the two apart.
std::optional<AdapterConfiguration> ConfigurationFromAdapters(
    const std::vector<NetAdapter>& adapters, int interface_index) {
  for (const auto& adapter : adapters) {
    if (adapter.index != interface_index) continue;
    if (adapter.ipv4.empty() && adapter.ipv6.empty()) return std::nullopt;
    AdapterConfiguration configuration;
    configuration.interface_index = adapter.index;
    // Index 7 gives "[00000007] ". Even the longest int, eleven characters with its sign, fits
    // with the brackets, the blank and the NUL.
    char caption[16];
    std::snprintf(caption, sizeof caption, "[%08d] ", adapter.index);
    configuration.caption = caption + adapter.description;
    configuration.description = adapter.description;
    configuration.setting_id = adapter.name;
    configuration.dhcp_enabled = adapter.dhcp_enabled;
    configuration.dns_server_search_order = adapter.dns_servers;
    configuration.default_ip_gateway = adapter.gateways;
    configuration.ip_address = adapter.ipv4;
    // IPv4 addresses go first so that ip_subnet, which holds IPv4 masks only, lines up with the
    // front of this list.
    configuration.ip_address.insert(configuration.ip_address.end(), adapter.ipv6.begin(),
                                    adapter.ipv6.end());
    configuration.ip_subnet = adapter.ipv4_masks;
    configuration.mac_address = MacText(adapter.hardware_address);
    return configuration;
  }
  return std::nullopt;
}

std::string PickProxy(const std::string& list, const std::string& scheme) {
  const std::string wanted = AsciiLower(scheme);
  std::string for_all;
  for (const auto& entry : SplitList(list)) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      if (for_all.empty()) for_all = entry;
      continue;
    }
    if (AsciiLower(entry.substr(0, equals)) == wanted && equals + 1 < entry.size())
      return entry.substr(equals + 1);
  }
  return wanted == "socks" ? std::string() : for_all;
}

bool BypassMatches(const std::string& bypass_list, const std::string& host) {
  const std::string lower_host = AsciiLower(host);
  for (const auto& entry : SplitList(bypass_list)) {
    const std::string pattern = AsciiLower(entry);
    if (pattern == "<local>") {
      if (lower_host.find('.') == std::string::npos) return true;
      continue;
    }
    if (WildcardMatch(pattern, lower_host)) return true;
  }
  return false;
}

}  // namespace brim::platform
