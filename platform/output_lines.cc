#include "platform/output_lines.h"

#include <algorithm>
#include <utility>

namespace brim::platform {

void LineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!piece.empty()) {
      const size_t room = kMaxOutputLine - current_.size();
      const size_t kept = std::min(room, piece.size());
      current_.append(piece.substr(0, kept));
      dropped_ += piece.size() - kept;
      last_was_cr_ = piece.back() == '\r';
    }
    if (end == std::string_view::npos) return;
    EndLine();
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::EndLine() {
  OutputLine line{stream_, std::move(current_), dropped_};
  if (last_was_cr_) {
    // The line end's carriage return is no content, whether it was kept or dropped.
    if (line.dropped > 0) {
      --line.dropped;
    } else {
      line.text.pop_back();
    }
  }
  lines_.push_back(std::move(line));
  current_.clear();
  dropped_ = 0;
  last_was_cr_ = false;
}

bool LineSplitter::Next(OutputLine& line) {
  if (lines_.empty()) return false;
  line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

}  // namespace brim::platform
