// Reads the service's log, which its writer rotates by renaming the file and starting a new one
// at the same path: the last lines, then what is written later, across rotations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace brim::ctl {

class LogFollower {
 public:
  explicit LogFollower(std::string path) : path_(std::move(path)) {}

  // The last `lines` lines of the file (all of it when it has fewer); reads at most the last
  // `max_bytes`. The follower then stands at the file's end. False (and `error`) when the file
  // cannot be read.
  bool Tail(size_t lines, std::string& text, std::string& error,
            std::uintmax_t max_bytes = std::uintmax_t{8} << 20);

  // What was written since the last call: after a rotation, the rest of the renamed file and
  // then the new file from its start. At most `max_bytes` per call; the rest comes next time.
  std::string Poll(size_t max_bytes = size_t{1} << 20);

 private:
  bool Open(std::uintmax_t at, std::string& error);

  std::string path_;
  std::ifstream in_;
  std::uintmax_t position_ = 0;
};

// The last `lines` lines of `text` (a last line without a line feed counts).
std::string LastLines(const std::string& text, size_t lines);

}  // namespace brim::ctl
