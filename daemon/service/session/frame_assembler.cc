/*
 * Copies stream chunks into one fixed buffer, cuts out each complete length-prefixed frame and
 * passes its body to the callback. held_, length_ and length_known_ carry a partial frame from one
 * Feed call to the next, so chunks must arrive in stream order and Reset belongs between two
 * streams.
 */
#include "daemon/service/session/frame_assembler.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "daemon/logger/logger.h"

namespace brim::session {

FrameAssembler::FrameAssembler(size_t capacity)
    : capacity_(capacity), buffer_(new uint8_t[capacity]) {}

void FrameAssembler::Reset() {
  held_ = 0;
  length_known_ = false;
  length_ = 0;
}

Status FrameAssembler::Feed(const uint8_t* data, size_t size, const Deliver& deliver) {
  logger::Info("[pack server data]: Read cursor - seek: ", held_);
  logger::Info("[pack server data]: Read raw tcp data length is: ", size);
  while (size > 0) {
    // Some room is left on each pass, because the bytes kept are fewer than their frame needs and
    // a larger frame is refused below.
    size_t take = std::min(size, capacity_ - held_);
    std::memcpy(buffer_.get() + held_, data, take);
    held_ += take;
    data += take;
    size -= take;

    size_t start = 0;
    while (held_ - start >= 4) {
      const uint8_t* head = buffer_.get() + start;
      if (!length_known_) {
        length_ = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) |
                  uint32_t{head[3]};
        length_known_ = true;
        logger::Info("[pack server data]: Parse msg length from first packet, length is: ",
                     length_);
      }
      if (length_ == 0) {
        start += 4;
        length_known_ = false;
        continue;
      }
      if (size_t{length_} > capacity_ - 4) {
        logger::Error("[pack server data]: msg length ", length_,
                      " exceeds the receive buffer, drop the stream");
        // Saved first, since Reset zeroes length_.
        uint32_t declared = length_;
        Reset();
        return MakeError("frame of " + std::to_string(declared) + " bytes exceeds the buffer");
      }
      if (held_ - start < size_t{length_} + 4) break;
      logger::Info("[pack server data]: Read msg complete .[msgLen: ", length_,
                   " seek: ", held_ - start, "]");
      size_t frame = size_t{length_} + 4;
      length_known_ = false;
      deliver(std::string_view(reinterpret_cast<const char*>(head + 4), frame - 4));
      start += frame;
    }
    // Unfinished bytes move to the front: after 00 00 00 02 68 69 00 the body "hi" is delivered,
    // start is 6 and one byte stays held.
    if (start > 0) {
      std::memmove(buffer_.get(), buffer_.get() + start, held_ - start);
      held_ -= start;
    }
  }
  return Ok();
}

}  // namespace brim::session
