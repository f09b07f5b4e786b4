// Bounds on what one client of the control API can make the server hold: message size,
// streams per connection, buffer memory, and connections that never finish their handshake.
#pragma once

#include <grpcpp/server_builder.h>

namespace brim::client {

// Requests are small (tokens, a browser log record, an address); a megabyte leaves ample room.
inline constexpr int kMaxReceiveMessageBytes = 1 << 20;
// A UI follows a handful of streams on its one connection.
inline constexpr int kMaxConcurrentStreams = 100;
// All connections' buffers together.
inline constexpr long kMemoryQuotaBytes = 64L << 20;
inline constexpr int kDefaultHandshakeTimeoutMs = 10000;

// BRIM_HANDSHAKE_TIMEOUT_MS (a positive number), else 10000: a connection that has not completed
// its TLS handshake by then is closed.
int HandshakeTimeoutMs();

void ApplyServerLimits(grpc::ServerBuilder& builder);

}  // namespace brim::client
