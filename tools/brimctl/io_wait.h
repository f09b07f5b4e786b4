// One asio operation with a time limit, for brimctl's own probes.
#pragma once

#include <chrono>

#include <asio.hpp>

namespace brim::ctl {

// Runs the one pending operation on `io` for up to `limit`; one still pending then is cancelled
// and drained, so that its handler never outlives this call. True when it ended in time.
template <typename Socket>
bool RunFor(asio::io_context& io, Socket& socket, std::chrono::steady_clock::duration limit) {
  io.restart();
  io.run_for(limit);
  if (io.stopped()) return true;
  asio::error_code ignored;
  socket.cancel(ignored);
  io.restart();
  io.run();
  return false;
}

}  // namespace brim::ctl
