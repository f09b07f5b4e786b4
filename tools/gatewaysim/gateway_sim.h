// A gateway for tests and the demo: answers the UDP knock, serves the TLS management channel,
// records everything it receives and can push commands or misbehave on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/protocol/management/unit.h"

namespace brim::gatewaysim {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t udp_port = 0;  // 0: any free port
  uint16_t tls_port = 0;  // 0: any free port
  std::string cert_pem;   // server certificate chain (PEM text), issued for the name clients use
  std::string key_pem;    // its private key (PEM text)
};

// One frame received on the management channel.
struct Frame {
  std::string body;                                // the serialised ProtocolMsg
  std::optional<::protocol::BaseCommand> command;  // when it decoded
};

class GatewaySim {
 public:
  explicit GatewaySim(Options options);
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  // Binds both ports and starts serving on a thread of its own.
  Status Start();
  void Stop();

  uint16_t udp_port() const;
  uint16_t tls_port() const;

  // --- knock ---
  // The reply to a knock. Its tcpPort, when empty, is filled with the TLS port.
  void SetKnockReply(const ::protocol::AuthorizationResponse& reply);
  // Answers knocks with these bytes as they are (malformed replies).
  void SetKnockRawReply(std::optional<std::string> bytes);
  void SetAnswerKnock(bool answer);
  std::vector<std::string> Knocks() const;  // datagrams received, as received
  bool WaitForKnocks(size_t count, std::chrono::milliseconds timeout) const;

  // --- management channel ---
  void SetTokenReply(const ::protocol::AuthTokenResp& reply);
  void SetAnswerToken(bool answer);
  // Refuses new TLS connections (the listener is closed) or accepts them again.
  void SetAcceptConnections(bool accept);
  // false: new TCP connections are accepted and then left silent (no TLS handshake).
  void SetHandshake(bool answer);
  // false: new connections complete the handshake and then never read (their buffers fill).
  void SetReading(bool reading);
  // Bytes sent as they are (no framing added) on every connection `after` its handshake, e.g. a
  // bad frame to make each new channel fail; nullopt: nothing.
  void SetGreeting(std::optional<std::string> bytes,
                   std::chrono::milliseconds after = std::chrono::milliseconds(0));

  std::vector<Frame> Frames() const;
  bool WaitForFrames(size_t count, std::chrono::milliseconds timeout) const;
  size_t Connections() const;  // connections open now
  size_t Accepted() const;     // handshakes completed so far
  bool WaitForConnections(size_t count, std::chrono::milliseconds timeout) const;

  // Sends a command with its payload to every open connection, as one frame.
  Status Push(::protocol::Commands command, const google::protobuf::Message& payload);
  // Sends raw bytes as they are (no framing added) to every open connection.
  Status PushRaw(const std::string& bytes);
  // Sends raw bytes in pieces of `piece` bytes, pausing between them so they arrive apart.
  Status PushSplit(const std::string& bytes, size_t piece, std::chrono::milliseconds pause);
  // Closes every open connection.
  void DropConnections();

  // A frame: 4-byte big-endian length, then `body`.
  static std::string Framed(const std::string& body);
  // A whole serialised unit for `command`.
  static std::string Unit(::protocol::Commands command, const google::protobuf::Message& payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brim::gatewaysim
