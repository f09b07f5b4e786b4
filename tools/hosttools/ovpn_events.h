// Turns OpenVPN's management-interface notifications into the tunnel executable's output lines:
//   Open TAP device "<dev>" for adapter "<name>"
//   Contacting <address>:<port> via <protocol>
//   EVENT: CONNECTED remote=<address>:<port> local=<tunnel address> gw=[<gateway>/]
//   EVENT: RECONNECTING <reason>
//   EVENT: DISCONNECTED
//   Thread finished
// Only values checked to be addresses, ports, device names or plain words reach these lines, so
// text from the peer (certificate names, pushed options) can never pass for an event.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brim::hosttools {

// "a.b.c.d" with each part 0..255.
bool IsDottedQuad(std::string_view text);

// The gateway's address inside the tunnel from a PUSH_REPLY as logged (a closing quote may
// follow): "route-gateway X", or with a point-to-point topology the peer of "ifconfig LOCAL PEER".
std::optional<std::string> GatewayFromPushReply(std::string_view push_reply);

class OvpnEventTranslator {
 public:
  OvpnEventTranslator(std::string device, std::string adapter_name);

  // Output lines for one management line (">STATE:...", ">LOG:...", replies are ignored).
  std::vector<std::string> OnManagementLine(std::string_view line);

  // Lines to print once OpenVPN has ended: the tunnel is reported down only if it was up at
  // some time; otherwise nothing, so the reader sees the output end during the connection.
  std::vector<std::string> OnEnd() const;

  bool connected_once() const { return connected_once_; }

 private:
  std::vector<std::string> OnState(std::string_view fields);
  std::vector<std::string> OnLog(std::string_view text);

  std::string device_;
  std::string adapter_name_;
  bool tap_reported_ = false;
  bool connected_once_ = false;
  std::string gateway_;
};

}  // namespace brim::hosttools
