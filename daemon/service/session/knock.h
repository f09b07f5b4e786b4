// The security authorization knock: one UDP datagram to the gateway, one reply that says where
// the management channel and the portal are.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "daemon/lib/timing/timing.h"
#include "daemon/protocol/management/unit.h"
#include "platform/result.h"

namespace brim::session {

inline constexpr std::string_view kClientVersion = "1.0.11 - QorPylon";
inline constexpr size_t kUdpReceiveBufferSize = size_t{8} * 1024 * 1024;

// The knock token, from BRIM_KNOCK_TOKEN (default "ridge907183"), read once.
const std::string& KnockToken();

// Header fields every command carries (token and request number are the caller's).
management::CommandHeader commandHeader(std::string token, int64_t req_no);

// The request datagram with the records the reply is read into.
struct SecurityAuthMessage {
  std::string bytes;
  ::protocol::BaseCommand command;
  ::protocol::ProtocolMsg msg;
};
Result<SecurityAuthMessage> buildSecurityAuthMessage();

// A UDP socket connected to the gateway; closed (and the close logged) when destroyed.
class UdpConnection {
 public:
  UdpConnection();
  ~UdpConnection();
  UdpConnection(const UdpConnection&) = delete;
  UdpConnection& operator=(const UdpConnection&) = delete;

  asio::io_context& io() { return io_; }
  asio::ip::udp::socket& socket() { return socket_; }
  void MarkDialled() { dialled_ = true; }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  bool dialled_ = false;
};

Result<std::unique_ptr<UdpConnection>> establishUDPConntection(const std::string& ip, int port);

struct KnockReply {
  ::protocol::AuthorizationResponse response;
  std::string sender;  // "address:port"
};

// How long the knock waits for the gateway's reply (through timing::Scaled).
inline constexpr std::chrono::milliseconds kKnockReadDeadline{12000};

// Sends nothing; reads one datagram within `deadline` (as given: not scaled) and decodes it into
// `message`'s records. A stop request ends the wait at once, as a failed read.
Result<KnockReply> readUDPResponse(UdpConnection& conn, SecurityAuthMessage& message,
                                   std::chrono::milliseconds deadline,
                                   const std::stop_token& stop = {});

// Decodes one reply datagram into `message`'s records; a command or payload that does not decode
// leaves the response empty (its fields then fail when applied).
Result<::protocol::AuthorizationResponse> decodeSecurityAuthReply(std::string_view bytes,
                                                                  SecurityAuthMessage& message);

// Applies the reply to the shared state in order; stops at the first failure.
Status applySecurityAuthResponse(const ::protocol::AuthorizationResponse& response);

// One complete knock against the configured server address and port.
Status SecurityAuth();
// The same, with the 1 s waits of the name resolution on `clock`. A stop request ends the knock
// wherever it waits (a resolution wait or lookup, the reply) as failed. The reply is awaited for
// `read_deadline`.
Status SecurityAuth(timing::Clock& clock, const std::stop_token& stop = {},
                    std::chrono::milliseconds read_deadline = kKnockReadDeadline);

}  // namespace brim::session
