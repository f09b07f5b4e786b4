#include "daemon/service/client/server_limits.h"

#include <grpcpp/resource_quota.h>

#include <charconv>
#include <string>

#include "daemon/service/common/utils/utils.h"

namespace brim::client {

int HandshakeTimeoutMs() {
  const std::string text = utils::EnvOr("BRIM_HANDSHAKE_TIMEOUT_MS", "");
  int value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value <= 0) {
    return kDefaultHandshakeTimeoutMs;
  }
  return value;
}

void ApplyServerLimits(grpc::ServerBuilder& builder) {
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  // gRPC's own default is two minutes: enough for a client to pin many silent sockets.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, HandshakeTimeoutMs());
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  // The quota is shared by the server's connections; the builder keeps its own reference.
  grpc::ResourceQuota quota("brim-control-api");
  quota.Resize(kMemoryQuotaBytes);
  builder.SetResourceQuota(quota);
}

}  // namespace brim::client
