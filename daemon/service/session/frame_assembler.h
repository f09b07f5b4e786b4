// Reassembly of length-prefixed frames (4-byte big-endian length, then the body) from the
// chunks a stream delivers, in one buffer allocated once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/result.h"

namespace brim::session {

inline constexpr size_t kFrameBufferSize = size_t{8} * 1024 * 1024;

class FrameAssembler {
 public:
  // Receives a view of one complete body; valid only during the call.
  using Deliver = std::function<void(std::string_view body)>;

  explicit FrameAssembler(size_t capacity = kFrameBufferSize);

  // Feeds one chunk. Fails when a frame declares more than the buffer can hold: the stream can
  // no longer be followed and the held bytes are discarded.
  Status Feed(const uint8_t* data, size_t size, const Deliver& deliver);

  // Forgets held bytes (a new connection starts).
  void Reset();

  size_t held() const { return held_; }

 private:
  size_t capacity_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t held_ = 0;
  bool length_known_ = false;
  uint32_t length_ = 0;
};

}  // namespace brim::session
