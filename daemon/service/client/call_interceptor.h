// Records every call the control API server sees for the diagnostics pages: unary and streaming
// calls, and calls of methods the server does not have, each with its method, peer, start,
// duration and status code once the call ends.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>

#include "daemon/service/client/service/call_records.h"

namespace brim::client {

// The factory to register on the server's builder; calls go to `records`, which must outlive the
// server.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> MakeCallRecorderFactory(
    service::Diagnostics& records);

}  // namespace brim::client
