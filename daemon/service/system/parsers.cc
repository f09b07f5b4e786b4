// The pure rules of the inventory: tool output readers and the small deciding functions.
#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "daemon/service/common/utils/json_depth.h"
#include "daemon/service/system/system.h"
#include "platform/strings.h"

namespace brim::system {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

// The digit check refuses signs, blanks and an empty text before from_chars runs; from_chars then
// catches overflow. "0080" gives 80, while "+5" and 18446744073709551616 give nullopt.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls `visit` for each line (split at LF; the CR of a CRLF stays, blanks take care of it).
template <typename F>
void ForEachLine(std::string_view text, F&& visit) {
  // A final LF does not produce an extra empty line, but an empty line in the middle is visited:
  // "a\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    const size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

Result<uint64_t> CounterField(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  // A missing or null counter counts as zero rather than failing the whole list.
  if (it == entry.end() || it->is_null()) return uint64_t{0};
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values. The parser stores non-negative integers as unsigned, so only negative ones reach the
  // next branch; fractions and text fall through to the last error.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    return MakeError(std::string("json: negative value of \"") + key + "\"");
  }
  return MakeError(std::string("json: cannot read \"") + key + "\" as an unsigned number");
}

struct ProxyUrl {
  std::string scheme;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // IPv6 addresses keep their brackets
  std::string port;
};

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// Expects the scheme in lower case. The prefix test covers "socks", "socks4" and "socks5h" alike;
// a scheme without a default makes ParseProxyUrl refuse a URL that names no port.
std::optional<std::string> DefaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme.substr(0, 5) == "socks") return "1080";
  return std::nullopt;
}

// Zero and anything above 65535 are refused. The length limit also turns away longer zero-padded
// text such as "000080", although its value would fit.
bool ValidPort(std::string_view port) {
  if (port.size() > 5) return false;
  auto value = ParseDecimal(port);
  return value && *value >= 1 && *value <= 65535;
}

// "[scheme://][user[:password]@]host[:port][/...]"; nullopt when it is none of that.
std::optional<ProxyUrl> ParseProxyUrl(std::string_view text, std::string_view default_scheme) {
  text = platform::Trim(text);
  ProxyUrl url;
  if (const size_t sep = text.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, sep);
    if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme[0])) == 0) {
      return std::nullopt;
    }
    for (char c : scheme) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
        return std::nullopt;
      }
    }
    url.scheme = platform::AsciiLower(scheme);
    text.remove_prefix(sep + 3);
  } else {
    url.scheme = std::string(default_scheme);
  }
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    url.has_user = colon != 0 && !userinfo.empty();
    url.has_password = colon != std::string_view::npos;
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string inner(authority.substr(1, close - 1));
    asio::error_code ec;
    asio::ip::make_address_v6(inner, ec);
    if (ec || inner.find('%') != std::string::npos) return std::nullopt;
    url.host = std::string(authority.substr(0, close + 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (url.host.empty() || !std::all_of(url.host.begin(), url.host.end(), IsHostChar)) {
      return std::nullopt;
    }
  }
  if (port.empty()) {
    auto fallback = DefaultPort(url.scheme);
    if (!fallback) return std::nullopt;
    url.port = *fallback;
  } else {
    if (!ValidPort(port)) return std::nullopt;
    url.port = std::string(port);
  }
  return url;
}

// Host (lower case, brackets removed) and port of a target URL.
std::pair<std::string, std::string> TargetHostPort(std::string_view url) {
  auto parsed = ParseProxyUrl(url, "http");
  if (!parsed) return {};
  std::string host = platform::AsciiLower(parsed->host);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, parsed->port};
}

}  // namespace

bool IsIPAddress(std::string_view text) {
  // The address parser reads a C string: an embedded NUL would hide what follows it.
  if (text.empty() || text.size() > 64 ||
      text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) {
    return false;
  }
  asio::error_code ec;
  asio::ip::make_address(std::string(text), ec);
  return !ec;
}

std::vector<Route> ParseRoutePrint(std::string_view text) {
  std::vector<Route> routes;
  ForEachLine(text, [&routes](std::string_view line) {
    std::string_view fields[5];
    size_t count = 0;
    size_t pos = 0;
    // Splitting stops at the fifth field. That field is never stored; it only has to exist, so
    // lines with four fields are skipped.
    while (count < 5) {
      pos = line.find_first_not_of(kBlanks, pos);
      if (pos == std::string_view::npos) break;
      // find_first_of gives npos when the field runs to the end of the line; the minimum turns
      // that into the line's length.
      const size_t end = std::min(line.find_first_of(kBlanks, pos), line.size());
      fields[count++] = line.substr(pos, end - pos);
      pos = end;
    }
    // Headings, separators and blank lines drop out here, as their first field is no address.
    if (count < 5 || !IsIPAddress(fields[0])) return;
    Route route;
    route.Destination = std::string(fields[0]);
    route.Mask = std::string(fields[1]);
    route.Gateway = IsIPAddress(fields[2]) ? std::string(fields[2]) : std::string("OnLink");
    route.Interface = std::string(fields[3]);
    routes.push_back(std::move(route));
  });
  return routes;
}

Result<std::vector<nicStats>> ParseNicStats(std::string_view text) {
  std::string json_text(text);
  const std::string_view trimmed = platform::Trim(text);
  // A single adapter comes as one object rather than a list of one.
  if (!trimmed.empty() && trimmed.front() == '{') json_text = "[" + json_text + "]";
  if (utils::JsonNestingDepth(json_text) > utils::kMaxJsonNesting) {
    return MakeError("json: adapter statistics nest too deeply");
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return MakeError(std::string("json: ") + e.what());
  }
  std::vector<nicStats> stats;
  if (document.is_null()) return stats;
  if (!document.is_array()) return MakeError("json: adapter statistics are not a list");
  stats.reserve(document.size());
  for (const auto& entry : document) {
    if (!entry.is_object()) return MakeError("json: adapter statistics entry is not an object");
    nicStats stat;
    if (auto name = entry.find("Name"); name != entry.end() && !name->is_null()) {
      if (!name->is_string()) return MakeError("json: cannot read \"Name\" as text");
      stat.Name = name->get<std::string>();
    }
    auto received = CounterField(entry, "ReceivedBytes");
    if (!received) return received.error();
    auto sent = CounterField(entry, "SentBytes");
    if (!sent) return sent.error();
    stat.Received = *received;
    stat.Sent = *sent;
    stats.push_back(std::move(stat));
  }
  return stats;
}

uint64_t SumWmicCounters(std::string_view text) {
  uint64_t sum = 0;
  ForEachLine(text, [&sum](std::string_view line) {
    auto value = ParseDecimal(platform::Trim(line));
    if (!value) return;
    sum = *value > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max()
                                                              : sum + *value;
  });
  return sum;
}

std::string TypeFromDescription(std::string_view description) {
  // The search is case-sensitive and the first hit wins, so the order matters: a description
  // holding both "Wi-Fi" and "Ethernet" is "Wifi".
  if (description.find("Wintun") != std::string_view::npos) return "Tun";
  if (description.find("Wi-Fi") != std::string_view::npos) return "Wifi";
  if (description.find("Ethernet") != std::string_view::npos) return "Ethernet";
  if (description.find("TAP-Windows") != std::string_view::npos) return "TAP";
  return "Other";
}

std::string MacText(std::string_view hardware_address) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < hardware_address.size(); ++i) {
    // Without the unsigned cast, a byte of 0x80 or more could be negative and index before the
    // digit table. Each byte gives two digits, so 0x0a becomes "0a".
    const auto byte = static_cast<unsigned char>(hardware_address[i]);
    if (i > 0) out.push_back(':');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

std::pair<std::string, std::string> AdapterIPStrings(const platform::NetAdapter& adapter) {
  std::pair<std::string, std::string> texts;
  // Each address that parses overwrites the one before, so the last valid one stays; text that
  // does not parse leaves the earlier result in place.
  for (const auto& ip : adapter.ipv4) {
    asio::error_code ec;
    auto address = asio::ip::make_address_v4(ip, ec);
    if (!ec) texts.first = address.to_string();
  }
  for (const auto& ip : adapter.ipv6) {
    asio::error_code ec;
    // The zone of a link-local address is not part of its text here.
    auto address = asio::ip::make_address_v6(ip.substr(0, ip.find('%')), ec);
    if (!ec) texts.second = address.to_string();
  }
  return texts;
}

OctetsReader ChooseOctetsReader(std::string_view os_version, std::string_view arch) {
  // Any value other than exactly "32" selects the 64-bit reader, whatever the Windows version.
  if (arch == "32")
    return os_version == "7" ? OctetsReader::kWindows7_32 : OctetsReader::kWindows32;
  return OctetsReader::kWindows64;
}

std::optional<std::string> ProxyText(std::string_view source, std::string_view proxy,
                                     std::string_view scheme) {
  auto url = ParseProxyUrl(proxy, scheme);
  if (!url) return std::nullopt;
  // The credentials never leave: placeholders stand where they were.
  std::string mask;
  // A password without a user name gets no placeholder at all. The host is copied as written and
  // the port is always spelled out, so "proxy.local" with scheme "http" ends in "proxy.local:80".
  if (url->has_user) mask = url->has_password ? "<username>:<password>@" : "<username>@";
  return std::string(source) + "|" + url->scheme + "://" + mask + url->host + ":" + url->port;
}

bool BypassedByNoProxy(std::string_view no_proxy, std::string_view url) {
  const auto [host, port] = TargetHostPort(url);
  if (host.empty()) return false;
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    std::string entry = platform::AsciiLower(platform::Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry may name a port: "[::1]:8080", "example.com:443".
    std::string entry_port;
    if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const size_t colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (entry.front() == '.') {
      // ".example.com": the subdomains only.
      if (host.size() > entry.size() &&
          host.compare(host.size() - entry.size(), entry.size(), entry) == 0) {
        return true;
      }
      continue;
    }
    if (host == entry) return true;
    const std::string suffix = "." + entry;
    if (host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace brim::system
