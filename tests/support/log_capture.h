// Sends the process-wide log to a temporary file for one test and reads it back.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "daemon/logger/logger.h"
#include "tests/support/test_pki.h"

namespace brim::testsupport {

// Points the process-wide logger at a temporary file while the object lives; the destructor sends
// output to stderr and restores the earlier level. Text() reads the file anew on each call, and
// the other readers search its result. The logger is shared, so captures must not overlap in time.
class LogCapture {
 public:
  explicit LogCapture(logger::Level level = logger::Level::kDebug)
      : path_(MakeTempDir("log") + "/test.log"), previous_(logger::GetLevel()) {
    logger::ResetLoggerFile(path_, logger::Settings{});
    logger::SetLevel(level);
  }
  ~LogCapture() {
    logger::ResetToStderr();
    logger::SetLevel(previous_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Contains(const std::string& needle) const {
    return Text().find(needle) != std::string::npos;
  }
  // Matches do not overlap: "aa" counts once in "aaa". The needle must not be empty, as the search
  // advances by its length.
  size_t Count(const std::string& needle) const {
    std::string text = Text();
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size())) {
      ++n;
    }
    return n;
  }

 private:
  std::string path_;
  logger::Level previous_;
};

}  // namespace brim::testsupport
