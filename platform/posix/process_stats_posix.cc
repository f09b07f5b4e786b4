// This process as Linux shows it: /proc/self and glibc's allocator statistics.
#include <malloc.h>
#include <stdio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/posix/posix_backends.h"

namespace brim::platform::posix {

namespace {

// Reads until the stream ends instead of asking for a size first, because files under /proc report
// a size of 0.
Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return MakeError("open " + path + ": cannot read", kNotFound);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string StateName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      // A letter not listed above is passed on as it is, so the state is never blank.
      return std::string(1, state);
  }
}

}  // namespace

Result<ThreadStat> ParseTaskStat(const std::string& text) {
  // The name may hold blanks and parentheses, so the state follows the last ')'.
  const auto open = text.find(" (");
  const auto close = text.rfind(')');
  // Once these checks pass, there is at least one character before the name, the name's length
  // below cannot wrap, and a state character exists at close + 2.
  if (open == std::string::npos || open == 0 || close == std::string::npos || close < open ||
      close + 2 >= text.size() || text[close + 1] != ' ') {
    return MakeError("task stat: unexpected line \"" + text.substr(0, 64) + "\"");
  }
  ThreadStat thread;
  for (size_t i = 0; i < open; ++i) {
    const char c = text[i];
    // The limit is tested before multiplying, so id * 10 + 9 still fits in 64 bits.
    if (c < '0' || c > '9' || thread.id > (UINT64_MAX - 9) / 10) {
      return MakeError("task stat: bad thread id in \"" + text.substr(0, 64) + "\"");
    }
    thread.id = thread.id * 10 + static_cast<uint64_t>(c - '0');
  }
  // For "42 (a) b) S 1", open is 2 and close is 8, so the name is the 4 characters "a) b" and the
  // state letter is at index 10.
  thread.name = text.substr(open + 2, close - open - 2);
  thread.state = StateName(text[close + 2]);
  return thread;
}

PosixProcessStats::PosixProcessStats(std::string proc_self) : self_(std::move(proc_self)) {}

Result<std::vector<std::string>> PosixProcessStats::CommandLine() {
  auto raw = ReadWhole(self_ + "/cmdline");
  if (!raw) return raw.error();
  // Arguments end with a NUL byte each, as the kernel keeps them.
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    // A last argument without its NUL runs to the end of the text. Two NULs in a row give an empty
    // argument, which is kept.
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<std::vector<ThreadStat>> PosixProcessStats::Threads() {
  std::error_code ec;
  std::filesystem::directory_iterator tasks(self_ + "/task", ec);
  if (ec) return MakeError("list " + self_ + "/task: " + ec.message(), ec.value());
  std::vector<ThreadStat> threads;
  for (const auto& entry : tasks) {
    // A thread that ended since the listing has no stat any more: leave it out.
    auto stat = ReadWhole(entry.path().string() + "/stat");
    if (!stat) continue;
    // A line that does not parse drops that thread only, not the whole list.
    if (auto thread = ParseTaskStat(*stat)) threads.push_back(std::move(*thread));
  }
  return threads;
}

Result<HeapStats> PosixProcessStats::Heap() {
  const struct mallinfo2 info = ::mallinfo2();
  HeapStats heap;
  // glibc counts directly mapped blocks in hblkhd, outside arena and uordblks, so they are added
  // to both totals.
  heap.system_bytes = info.arena + info.hblkhd;
  heap.in_use_bytes = info.uordblks + info.hblkhd;
  heap.free_bytes = info.fordblks;
  char* buffer = nullptr;
  size_t size = 0;
  if (FILE* stream = ::open_memstream(&buffer, &size)) {
    ::malloc_info(0, stream);
    // Closing flushes the stream and settles buffer and size, so it has to come before the copy.
    std::fclose(stream);
    heap.report.assign(buffer, size);
  }
  // The buffer belongs to the caller even after fclose. If the stream never opened, this frees
  // null, which does nothing, and the report stays empty.
  std::free(buffer);
  return heap;
}

}  // namespace brim::platform::posix
