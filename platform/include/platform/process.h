// Process seam: run a program with its arguments passed one by one (never a shell string we
// assemble), start detached, follow a child's output line by line, list and kill processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/result.h"

namespace brim::platform {

// Every member is initialised, so brace lists may name only the fields a case needs.
struct Command {
  std::string program{};
  std::vector<std::string> args{};
  std::optional<std::chrono::milliseconds> timeout{};  // the whole process tree is ended after it
  std::string working_dir{};                           // empty: inherit
  bool hidden = true;                                  // no console window (Windows)

  // Text put on the Windows command line after the quoted program and arguments, exactly as it
  // stands: for programs that parse their own command line, like cmd.exe after "/c", which does
  // not undo argument quoting. On POSIX it is one more argument after `args`.
  std::optional<std::string> raw_tail{};
  // The caller's stop (Run only): when it is requested the whole process tree is ended at once;
  // one requested before the run starts nothing.
  std::stop_token stop{};
};

struct ProcessOutput {
  int exit_code = -1;
  std::string out;  // raw bytes as the program wrote them
  std::string err;
  bool timed_out = false;
  bool stopped = false;  // ended (or never started) because the command's stop was requested
};

struct ProcessInfo {
  int pid = 0;
  std::string image_name;  // e.g. "QorPylon.exe" on Windows, comm/exe name on Linux
};

// Text encoding of the system tools' output: GB18030 on (Chinese) Windows, UTF-8 on Linux.
enum class TextEncoding { kUtf8, kGb18030 };

enum class OutputStream { kOut, kErr };

// The longest line a started process hands over; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxOutputLine = std::size_t{64} * 1024;

// One complete line of a started process's output.
struct OutputLine {
  OutputStream stream = OutputStream::kOut;
  std::string text;         // without its line end (a line feed, and a carriage return before it)
  std::size_t dropped = 0;  // bytes after the first kMaxOutputLine that were left out
};

// A child started with its standard output and standard error on pipes of their own.
class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  virtual int Pid() const = 0;
  // Blocks for the next complete line of either stream (lines of one stream in order); false
  // once both have ended. A last piece without a line feed is no line and is dropped.
  virtual bool ReadLine(OutputLine& line) = 0;
  virtual Result<int> Wait() = 0;  // exit code
  virtual void Kill() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to completion (or to the time limit) and collects exit code and output.
  virtual Result<ProcessOutput> Run(const Command& command) = 0;
  // Starts and forgets; returns the process id.
  virtual Result<int> StartDetached(const Command& command) = 0;
  // Starts with output piped for ReadLine.
  virtual Result<std::unique_ptr<RunningProcess>> Start(const Command& command) = 0;
  virtual Result<std::vector<ProcessInfo>> ListProcesses() = 0;
  virtual Result<bool> IsAlive(int pid) = 0;
  virtual TextEncoding OutputEncoding() const = 0;
};

}  // namespace brim::platform
