// The two values kept fresh in the background: the outbound address and the ping latency.
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <cstdio>
#include <set>

#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/state/state.h"
#include "daemon/service/system/system.h"
#include "platform/host.h"

namespace brim::system {

namespace {

// Errors while pinging go to standard output, one line each.
void PrintLine(const std::string& line) {
  // The length is passed explicitly, so a NUL inside the text does not cut the line short. The
  // flush makes each line appear at once even when standard output is a buffered pipe or file.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Errors are told apart by their text alone. Ping uses this to keep lost replies quiet, so an Echo
// error that words a timeout differently would be printed.
bool TimedOut(const Error& error) { return error.message.find("timed out") != std::string::npos; }

}  // namespace

Result<std::string> GetOutboundIP() {
  auto* network = platform::Current().network;
  if (network == nullptr) return MakeError("no network information on this platform");
  return network->LocalAddressTowards(std::string(kOutboundProbeIp), kOutboundProbePort);
}

void RefreshOutBoundIp() {
  auto address = GetOutboundIP();
  if (!address) return;
  // Compared and replaced in one step: overlapping runs log a change once.
  const bool changed = state::OutboundIp.Update([&address](std::string& stored) {
    if (stored == *address) return false;
    stored = *address;
    return true;
  });
  if (changed) logger::Info("Out boud ip refresh: ", *address);
}

Result<std::vector<std::string>> ResolveIPv4(const std::string& host) {
  asio::io_context io;
  // The synchronous resolve blocks the calling thread, and the io_context never has to be run. The
  // empty service name leaves the port at zero, since only the addresses are read.
  asio::ip::udp::resolver resolver(io);
  asio::error_code ec;
  auto results = resolver.resolve(asio::ip::udp::v4(), host, "", ec);
  if (ec) return MakeError("lookup " + host + ": " + ec.message());
  std::vector<std::string> addresses;
  for (const auto& entry : results) {
    addresses.push_back(entry.endpoint().address().to_string());
  }
  if (addresses.empty()) return MakeError("lookup " + host + ": no IPv4 address");
  return addresses;
}

PingResult Ping(const std::string& host, const PingOptions& options) {
  PingResult result;
  auto* network = platform::Current().network;
  if (network == nullptr || host.empty()) return result;

  std::string target;
  asio::error_code ec;
  // Parsing decides the path: an IPv4 literal skips the resolver, an IPv6 literal ends the ping as
  // unreachable, and text that does not parse is looked up as a name.
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    if (!literal.is_v4()) {
      PrintLine("ping " + host + ": only IPv4 targets can be pinged");
      return result;
    }
    target = literal.to_string();
  } else {
    auto addresses = options.resolve ? options.resolve(host) : ResolveIPv4(host);
    if (!addresses || addresses->empty()) return result;
    // The first entry that parses as IPv4 becomes the target; others are passed over, because
    // options.resolve may be supplied by the caller and return other text.
    for (const auto& address : *addresses) {
      asio::error_code parse_error;
      const auto parsed = asio::ip::make_address(address, parse_error);
      if (!parse_error && parsed.is_v4()) {
        target = parsed.to_string();
        break;
      }
    }
    if (target.empty()) return result;
  }

  const Sleeper sleep = options.sleep ? options.sleep : Sleeper(&timing::Sleep);
  int replies = 0;
  std::chrono::microseconds total{0};
  // Error texts already shown, so six identical failures give one line instead of six.
  std::set<std::string> printed;
  for (int request = 0; request < kPingMaxRequests && replies < kPingReplies; ++request) {
    const auto sent = std::chrono::steady_clock::now();
    auto reply =
        network->Echo(target, static_cast<uint16_t>(request), kPingPayloadSize, kPingInterval);
    if (reply) {
      ++replies;
      total += *reply;
    } else if (!TimedOut(reply.error()) && printed.insert(reply.message()).second) {
      PrintLine("ping " + host + ": " + reply.message());
    }
    // Leaving before the pause avoids a useless last wait: three replies in a row cost two waits.
    if (replies >= kPingReplies || request + 1 >= kPingMaxRequests) break;
    // One request per interval: wait out what the reply left of it.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    // A reply after 40 ms leaves 960 ms to sleep. An Echo that fails at once waits nearly the full
    // interval, so failures do not use up the requests in a burst.
    if (spent < kPingInterval) sleep(kPingInterval - spent);
  }
  // The guard also prevents a division by zero. Lost requests do not count: replies of 10 ms and
  // 20 ms out of six requests average 15 ms.
  if (replies > 0) {
    result.reachable = true;
    result.average = total / replies;
  }
  return result;
}

void RefreshPing(const PingOptions& options) {
  const auto result = Ping(PingTarget(), options);
  // The cast drops fractions, so an average of 900 microseconds is stored as 0, which still
  // differs from the -1 of an unreachable host.
  const int latency =
      result.reachable
          ? static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(result.average).count())
          : -1;
  state::PingLatencyMs.Set(latency);
}

}  // namespace brim::system
