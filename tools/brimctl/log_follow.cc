#include "tools/brimctl/log_follow.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace brim::ctl {

std::string LastLines(const std::string& text, size_t lines) {
  if (lines == 0) return {};
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // the final line feed ends the last line
  size_t start = end;
  size_t found = 0;
  while (start > 0) {
    if (text[start - 1] == '\n' && ++found == lines) break;
    --start;
  }
  return text.substr(start);
}

bool LogFollower::Open(std::uintmax_t at, std::string& error) {
  in_.close();
  in_.clear();
  in_.open(path_, std::ios::binary);
  if (!in_) {
    error = "cannot read " + path_;
    return false;
  }
  in_.seekg(static_cast<std::streamoff>(at));
  position_ = at;
  return true;
}

bool LogFollower::Tail(size_t lines, std::string& text, std::string& error,
                       std::uintmax_t max_bytes) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path_, ec);
  if (ec) {
    error = "cannot read " + path_ + ": " + ec.message();
    return false;
  }
  const std::uintmax_t from = size > max_bytes ? size - max_bytes : 0;
  if (!Open(from, error)) return false;
  std::string chunk(static_cast<size_t>(size - from), '\0');
  in_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<size_t>(in_.gcount()));
  position_ = from + chunk.size();
  in_.clear();
  text = LastLines(chunk, lines);
  return true;
}

std::string LogFollower::Poll(size_t max_bytes) {
  std::string out;
  auto drain = [&] {
    if (!in_.is_open()) return;
    std::string chunk(max_bytes - out.size(), '\0');
    in_.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in_.gcount()));
    position_ += chunk.size();
    out += chunk;
    in_.clear();  // at the end for now; the writer may add more
  };
  drain();
  if (out.size() >= max_bytes) return out;
  // A file at the path shorter than what was read of it is a new one: the old was rotated away
  // (its rest has just been read through the open stream) or cut. It is read from its start.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path_, ec);
  if (!ec && (size < position_ || !in_.is_open())) {
    std::string error;
    if (Open(0, error)) drain();
  }
  return out;
}

}  // namespace brim::ctl
