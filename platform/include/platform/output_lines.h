// Splits what a process writes into complete lines for RunningProcess::ReadLine: each byte is
// looked at once, and a line keeps at most kMaxOutputLine bytes however long it runs.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace brim::platform {

class LineSplitter {
 public:
  explicit LineSplitter(OutputStream stream) : stream_(stream) {}

  // Adds the bytes of one read.
  void Feed(std::string_view bytes);
  // Takes the oldest complete line; false when there is none.
  bool Next(OutputLine& line);
  bool HasLine() const { return !lines_.empty(); }

 private:
  void EndLine();

  OutputStream stream_;
  std::string current_;       // the line so far, at most kMaxOutputLine bytes
  std::size_t dropped_ = 0;   // bytes of it past the cap
  bool last_was_cr_ = false;  // the line's last byte so far is a carriage return
  std::deque<OutputLine> lines_;
};

}  // namespace brim::platform
