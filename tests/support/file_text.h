// Reads a whole file as bytes, for tests that check what the system wrote. A missing file reads
// as empty (the assertion that follows says what was expected).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace brim::testsupport {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace brim::testsupport
