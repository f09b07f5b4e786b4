// A process runner that runs nothing: it records every Command (raw tail included) and answers
// from a table the test fills (program + arguments, or a handler for everything else). Programs
// without an answer are "not found" (kNotFound), as an absent tool would be. It also keeps a
// process list that tests set and that detached starts join.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/output_lines.h"
#include "platform/process.h"

namespace brim::platform::fake {

// The output of a started process, fed line by line or write by write (each write is one read
// for the process), and split into lines as the real backends do. A test may keep a pointer and
// push lines while the code under test reads them.
class FakeOutput {
 public:
  struct Chunk {
    OutputStream stream = OutputStream::kOut;
    std::string bytes;
  };

  FakeOutput() = default;
  // Already complete: these lines (each with a line feed), then the end with `exit_code`.
  FakeOutput(const std::vector<std::string>& lines, int exit_code);
  // Already complete: these writes, then the end with `exit_code`.
  FakeOutput(std::vector<Chunk> writes, int exit_code);

  void Push(std::string line);  // one line of standard output, with its line feed
  void Write(OutputStream stream, std::string bytes);
  void Finish(int exit_code);  // end of output; the process has exited

  // Blocking reads by the running process.
  bool Next(OutputLine& line);
  int WaitExit();
  void Kill();
  bool Killed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> writes_;
  LineSplitter out_{OutputStream::kOut};
  LineSplitter err_{OutputStream::kErr};
  bool finished_ = false;
  bool killed_ = false;
  int exit_code_ = 0;
};

class FakeProcessRunner final : public ProcessRunner {
 public:
  using Handler = std::function<Result<ProcessOutput>(const Command&)>;

  // Answer for Run of exactly this program and these arguments (program without regard to case)
  // without a raw tail; the second form also matches the command's raw tail.
  void SetOutput(const std::string& program, const std::vector<std::string>& args,
                 ProcessOutput output);
  void SetOutput(const Command& command, ProcessOutput output);
  // Answer for Run of this program with any arguments not in the exact table.
  void SetProgramOutput(const std::string& program, ProcessOutput output);
  // Answer for every other Run.
  void SetHandler(Handler handler);
  // A program that exists without scripted output: StartDetached starts it. (Any program with
  // an answer above exists too; with a handler set, every program does.)
  void AddProgram(const std::string& program);
  // Run, Start and StartDetached of this program fail with `error`.
  void SetFailure(const std::string& program, Error error);
  // Output of Start for this program (one FakeOutput per program, shared by its starts).
  void SetStartOutput(const std::string& program, std::shared_ptr<FakeOutput> output);

  void SetProcesses(std::vector<ProcessInfo> processes);
  void AddProcess(ProcessInfo process);
  void RemoveProcess(int pid);
  void SetListFailure(std::optional<Error> error);
  void SetOutputEncoding(TextEncoding encoding);

  // Every command given to Run, Start or StartDetached, in order.
  std::vector<Command> Commands() const;
  std::vector<Command> CommandsFor(const std::string& program) const;
  void ClearCommands();
  std::vector<ProcessInfo> Processes() const;

  Result<ProcessOutput> Run(const Command& command) override;
  Result<int> StartDetached(const Command& command) override;
  Result<std::unique_ptr<RunningProcess>> Start(const Command& command) override;
  Result<std::vector<ProcessInfo>> ListProcesses() override;
  Result<bool> IsAlive(int pid) override;
  TextEncoding OutputEncoding() const override;

 private:
  std::optional<Error> FailureFor(const std::string& program) const;
  bool Exists(const std::string& program) const;

  mutable std::mutex mutex_;
  using ExactKey = std::tuple<std::string, std::vector<std::string>, std::optional<std::string>>;
  std::map<ExactKey, ProcessOutput> exact_;
  std::map<std::string, ProcessOutput> by_program_;
  Handler handler_;
  std::vector<std::string> programs_;
  std::map<std::string, Error> failures_;
  std::map<std::string, std::shared_ptr<FakeOutput>> start_outputs_;
  std::vector<ProcessInfo> processes_;
  std::optional<Error> list_failure_;
  std::vector<Command> commands_;
  TextEncoding encoding_ = TextEncoding::kUtf8;
  int next_pid_ = 4000;
};

}  // namespace brim::platform::fake
