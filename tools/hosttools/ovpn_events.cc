/*
 * Translates openvpn's management lines into another set of event lines for one device and
 * adapter. OnManagementLine sends state lines to OnState and log lines to OnLog, and each returns
 * zero or more lines to emit. Facts carry over between calls: the gateway from a logged push reply
 * appears in a later CONNECTED event, the device opening is reported once, and OnEnd depends on
 * whether a connection was ever made. Lines must therefore be fed in the order openvpn wrote them.
 */
#include "tools/hosttools/ovpn_events.h"

#include <algorithm>
#include <sstream>

namespace brim::hosttools {

namespace {

// Keeps empty parts, so "a,,b" gives three and an empty text gives one. The parts are views into
// the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool IsPort(std::string_view text) {
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return false;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port <= 65535;
}

// Limits what OnState copies into an event to one short plain word, without spaces or quotes.
bool IsWord(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// "[AF_INET]198.18.0.1:1194" -> "198.18.0.1:1194" when it is one.
std::optional<std::string> EndpointAfter(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + marker.size());
  // Cuts at the first blank; with none, the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of(" \t"));
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!IsDottedQuad(rest.substr(0, colon)) || !IsPort(rest.substr(colon + 1))) return std::nullopt;
  return std::string(rest);
}

}  // namespace

bool IsDottedQuad(std::string_view text) {
  const auto parts = Split(text, '.');
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    // Up to three digits each, so leading zeros such as "010" pass and count as decimal.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    return value <= 255;
  });
}

std::optional<std::string> GatewayFromPushReply(std::string_view push_reply) {
  // As logged, the reply ends with the quote that closes it.
  if (push_reply.ends_with('\'')) push_reply.remove_suffix(1);
  std::optional<std::string> peer;
  // Judged only after the loop, because the topology option may come before or after ifconfig.
  bool subnet = false;
  for (std::string_view option : Split(push_reply, ',')) {
    std::istringstream words{std::string(option)};
    std::string name, first, second;
    words >> name >> first >> second;
    if (name == "route-gateway" && IsDottedQuad(first)) return first;
    if (name == "topology") subnet = first == "subnet";
    if (name == "ifconfig" && IsDottedQuad(second)) peer = second;
  }
  // With topology subnet the second ifconfig value is the netmask, not a peer.
  if (subnet) return std::nullopt;
  return peer;
}

OvpnEventTranslator::OvpnEventTranslator(std::string device, std::string adapter_name)
    : device_(std::move(device)), adapter_name_(std::move(adapter_name)) {}

std::vector<std::string> OvpnEventTranslator::OnManagementLine(std::string_view line) {
  if (line.starts_with(">STATE:")) return OnState(line.substr(7));
  if (line.starts_with(">LOG:")) {
    // ">LOG:time,flags,text": the text may hold commas.
    const size_t first = line.find(',');
    // Passes npos on when the first comma is missing, so an incomplete log line falls through to
    // an empty result.
    const size_t second = first == std::string_view::npos ? first : line.find(',', first + 1);
    if (second != std::string_view::npos) return OnLog(line.substr(second + 1));
  }
  return {};
}

std::vector<std::string> OvpnEventTranslator::OnLog(std::string_view text) {
  std::vector<std::string> out;
  // The flag is shared with OnState, so whichever sees the device first reports it and the other
  // stays silent.
  if (!tap_reported_ && text.starts_with("TUN/TAP device ") && text.ends_with(" opened")) {
    tap_reported_ = true;
    out.push_back("Open TAP device \"" + device_ + "\" for adapter \"" + adapter_name_ + "\"");
  }
  if (text.find("link remote: ") != std::string_view::npos) {
    const std::string protocol = text.starts_with("UDP") ? "UDP" : "TCP";
    if (auto endpoint = EndpointAfter(text, "[AF_INET]")) {
      out.push_back("Contacting " + *endpoint + " via " + protocol);
    }
  }
  constexpr std::string_view kPush = "PUSH: Received control message: '";
  if (const size_t at = text.find(kPush); at != std::string_view::npos) {
    // A reply without a usable gateway leaves the earlier value in place.
    if (auto gateway = GatewayFromPushReply(text.substr(at + kPush.size()))) gateway_ = *gateway;
  }
  return out;
}

std::vector<std::string> OvpnEventTranslator::OnState(std::string_view fields) {
  // time, state, description, tunnel IPv4, remote address, remote port, local address, ...
  const auto parts = Split(fields, ',');
  // The state name is the second field, so anything shorter carries no state.
  if (parts.size() < 2) return {};
  const std::string_view state = parts[1];
  // Yields an empty view for absent fields, which the checks below reject, so short lines need no
  // special case.
  auto part = [&parts](size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
  if (state == "ASSIGN_IP" && !tap_reported_) {
    // The device was opened without a log line saying so (a lower verbosity).
    tap_reported_ = true;
    return {"Open TAP device \"" + device_ + "\" for adapter \"" + adapter_name_ + "\""};
  }
  if (state == "CONNECTED") {
    connected_once_ = true;
    std::string line = "EVENT: CONNECTED";
    if (IsDottedQuad(part(4)) && IsPort(part(5))) {
      line += " remote=" + std::string(part(4)) + ":" + std::string(part(5));
    }
    if (IsDottedQuad(part(3))) line += " local=" + std::string(part(3));
    // Written even when no gateway has been learned, leaving the part before the slash empty.
    line += " gw=[" + gateway_ + "/]";
    return {line};
  }
  if (state == "RECONNECTING") {
    std::string line = "EVENT: RECONNECTING";
    if (IsWord(part(2))) line += " " + std::string(part(2));
    return {line};
  }
  return {};
}

std::vector<std::string> OvpnEventTranslator::OnEnd() const {
  // A run that never reached CONNECTED ends without any event.
  if (!connected_once_) return {};
  return {"EVENT: DISCONNECTED", "Thread finished"};
}

}  // namespace brim::hosttools
