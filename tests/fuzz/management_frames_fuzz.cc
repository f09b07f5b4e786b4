// Bytes from the gateway's management channel: reassembled into frames, each frame handled as a
// management message, exactly as the channel does.
#include "daemon/service/session/frame_assembler.h"
#include "daemon/service/session/messages.h"
#include "daemon/service/state/state.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  // One buffer for the process, as in the service; every input is a new connection.
  static brim::session::FrameAssembler assembler;
  // Nothing beyond the system's state: no tunnel to stop, no first check to start.
  static const brim::session::MessageHooks no_hooks;
  assembler.Reset();
  // The first byte picks where the stream is cut, so chunk boundaries are fuzzed too.
  const size_t chunk = size == 0 ? 1 : 1 + data[0] % 64;
  size_t delivered = 0;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = std::min(chunk, size - at);
    auto status = assembler.Feed(data + at, n, [&](std::string_view body) {
      ++delivered;
      brim::session::handleServerMessage(body, no_hooks);
    });
    if (!status.ok()) break;  // the channel closes on an oversized frame
  }
  (void)delivered;
  return 0;
}
