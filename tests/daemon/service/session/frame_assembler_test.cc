/*
 * Checks how a byte stream that is cut at arbitrary points becomes whole message bodies again.
 * Each test builds frames of a four-byte big-endian length and a body, feeds them in chunks to its
 * own assembler, and compares the bodies that the fixture's callback collected. The cases cover
 * joined, split and empty frames, a buffer smaller than the chunk, and lengths the buffer cannot
 * hold.
 */
#include "daemon/service/session/frame_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/daemon/service/session/session_test_env.h"

namespace brim::session {
namespace {

// The length counts the body alone, not its own four bytes: "first" becomes 00 00 00 05 and then
// the five letters.
std::string Frame(const std::string& body) {
  auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

class FrameAssemblerTest : public ::testing::Test {
 protected:
  Status Feed(FrameAssembler& assembler, const std::string& chunk) {
    // The callback gets a view, so the body is copied into a string that stays valid after Feed
    // returns.
    return assembler.Feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(),
                          [this](std::string_view body) { bodies_.emplace_back(body); });
  }
  sessiontest::LogCapture log_;
  std::vector<std::string> bodies_;
};

TEST_F(FrameAssemblerTest, CoalescedFramesAreDeliveredInOrder) {
  FrameAssembler assembler;
  ASSERT_TRUE(Feed(assembler, Frame("first") + Frame("second") + Frame("th")).ok());
  EXPECT_EQ(bodies_, (std::vector<std::string>{"first", "second", "th"}));
  EXPECT_EQ(assembler.held(), 0u);
  EXPECT_TRUE(log_.Contains("[pack server data]: Read msg complete .[msgLen: 5 seek: "));
}

TEST_F(FrameAssemblerTest, SplitLengthAndBodyDeliverOnceAtTheLastByte) {
  FrameAssembler assembler;
  // 4 + 10 = 14 bytes. The cuts fall inside the length, one byte into the body, twice more in the
  // body, and before the last byte.
  std::string frame = Frame("0123456789");
  ASSERT_TRUE(Feed(assembler, frame.substr(0, 2)).ok());
  ASSERT_TRUE(Feed(assembler, frame.substr(2, 3)).ok());
  ASSERT_TRUE(Feed(assembler, frame.substr(5, 4)).ok());
  EXPECT_TRUE(bodies_.empty());
  ASSERT_TRUE(Feed(assembler, frame.substr(9, 4)).ok());
  EXPECT_TRUE(bodies_.empty());
  ASSERT_TRUE(Feed(assembler, frame.substr(13)).ok());
  EXPECT_EQ(bodies_, (std::vector<std::string>{"0123456789"}));
}

TEST_F(FrameAssemblerTest, ZeroLengthFrameDeliversNothingAndTheNextIsRead) {
  FrameAssembler assembler;
  ASSERT_TRUE(Feed(assembler, Frame("") + Frame("") + Frame("after")).ok());
  EXPECT_EQ(bodies_, (std::vector<std::string>{"after"}));
}

TEST_F(FrameAssemblerTest, StreamSplitAtEveryByte) {
  FrameAssembler assembler;
  // 300 is 0x012C, so two of its length bytes are non-zero and both must survive being fed one by
  // one.
  std::string stream = Frame("alpha") + Frame("") + Frame(std::string(300, 'x')) + Frame("z");
  for (char c : stream) ASSERT_TRUE(Feed(assembler, std::string(1, c)).ok());
  EXPECT_EQ(bodies_, (std::vector<std::string>{"alpha", std::string(300, 'x'), "z"}));
  ASSERT_TRUE(Feed(assembler, "").ok());  // an empty chunk changes nothing
  EXPECT_EQ(assembler.held(), 0u);
}

TEST_F(FrameAssemblerTest, ChunkLargerThanTheFreeSpaceIsTakenInTurns) {
  FrameAssembler assembler(16);
  // Two frames of 14 bytes in one 28-byte chunk, through a 16-byte buffer.
  ASSERT_TRUE(Feed(assembler, Frame("abcdefghij") + Frame("klmnopqrst")).ok());
  EXPECT_EQ(bodies_, (std::vector<std::string>{"abcdefghij", "klmnopqrst"}));
}

TEST_F(FrameAssemblerTest, FrameFillingTheBufferExactlyFitsOneMoreDoesNot) {
  FrameAssembler assembler(16);
  // 4 + 12 fills the 16 bytes; the next frame needs 4 + 13 = 17 and is refused from its length.
  ASSERT_TRUE(Feed(assembler, Frame(std::string(12, 'a'))).ok());
  ASSERT_EQ(bodies_.size(), 1u);
  auto status = Feed(assembler, Frame(std::string(13, 'b')));
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(assembler.held(), 0u);
  EXPECT_TRUE(log_.Contains("[pack server data]: msg length 13 exceeds the receive buffer"));
}

TEST_F(FrameAssemblerTest, HugeDeclaredLengthIsRefusedWithoutAllocating) {
  FrameAssembler assembler;
  // The prefix declares 4294967295 bytes, while only eight follow it.
  EXPECT_FALSE(Feed(assembler, std::string("\xff\xff\xff\xff garbage", 12)).ok());
  EXPECT_TRUE(bodies_.empty());
  // After a reset (a new connection) frames are read again.
  assembler.Reset();
  ASSERT_TRUE(Feed(assembler, Frame("ok")).ok());
  EXPECT_EQ(bodies_, (std::vector<std::string>{"ok"}));
}

}  // namespace
}  // namespace brim::session
