// The diagnostics listener's pages over plain HTTP on the loopback address.
#include <httplib.h>

#include <algorithm>
#include <charconv>

#include "tools/brimctl/command.h"

namespace brim::ctl {

// Returns true only for a complete reply with status 200, and body is written only then; every
// false return fills error instead. A timeout_seconds of zero or less falls back to the context's
// timeout.
bool DiagnosticsGet(const Context& ctx, const std::string& path, std::string& body,
                    std::string& error, int timeout_seconds) {
  const auto colon = ctx.diag_address.rfind(':');
  int port = 0;
  const std::string port_text =
      colon == std::string::npos ? "" : ctx.diag_address.substr(colon + 1);
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The parse must consume the whole text, so "8080x" is refused along with an empty port, and the
  // range check keeps 0 and 70000 out.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 1 || port > 65535) {
    error = "--diag needs HOST:PORT with a port from 1 to 65535, not \"" + ctx.diag_address + "\"";
    return false;
  }
  const int timeout = timeout_seconds > 0 ? timeout_seconds : ctx.timeout_seconds;
  httplib::Client client(ctx.diag_address.substr(0, colon), port);
  client.set_connection_timeout(timeout, 0);
  client.set_read_timeout(timeout, 0);
  // The body is read up to a cap: whatever listens on that port may send without end. A
  // refusal's body (its reason) is kept short.
  int status = 0;
  bool too_large = false;
  std::string received;
  const auto reply = client.Get(
      path,
      [&status](const httplib::Response& response) {
        // Kept outside the reply because a transfer the receiver stops ends as an error, yet the
        // checks below still need the status.
        status = response.status;
        return true;
      },
      [&](const char* data, size_t length) {
        const size_t cap = status == 200 ? kMaxDiagnosticsBody : kMaxRefusalReason;
        // The subtraction cannot wrap: a call that fills the cap returns false and ends the
        // transfer, so received is below the cap whenever data arrives.
        received.append(data, std::min(length, cap - received.size()));
        too_large = received.size() >= cap && status == 200;
        return received.size() < cap;
      });
  if (too_large) {
    error = "the diagnostics listener at " + ctx.diag_address + " sent more than " +
            std::to_string(kMaxDiagnosticsBody >> 20) + " MiB for " + path;
    return false;
  }
  // Status 0 means no response headers came. A refusal cut short at its cap also lacks a reply but
  // has a status, so it goes on to the next check.
  if (!reply && status == 0) {
    error = "no answer from the diagnostics listener at " + ctx.diag_address + " (" +
            httplib::to_string(reply.error()) + " error; --diag, BRIMCTL_DIAG)";
    return false;
  }
  if (status != 200) {
    error = "the diagnostics listener at " + ctx.diag_address + " answered status " +
            std::to_string(status) + " for " + path;
    const auto end = received.find_first_of("\r\n");
    std::string reason = received.substr(0, end);
    // The first line of the refusal ends up in a message, so its control characters are masked.
    for (char& c : reason) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    if (!reason.empty()) error += ": " + reason;
    return false;
  }
  if (!reply) {
    error = "the diagnostics listener at " + ctx.diag_address + " broke off " + path + " (" +
            httplib::to_string(reply.error()) + " error)";
    return false;
  }
  body = std::move(received);
  return true;
}

}  // namespace brim::ctl
