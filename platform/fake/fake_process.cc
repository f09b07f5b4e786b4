/*
 * Answers process calls from tables and plays scripted output to readers. Run, Start and
 * StartDetached first record the command and then look for an injected failure, but each finds its
 * answer in a different place: Run in the output tables and the handler, Start in the scripted
 * outputs, StartDetached in anything that makes a program exist. FakeOutput is a blocking queue
 * between a test that writes and a running process that reads. Program names are lowered before
 * they are stored or looked up.
 */
#include "platform/fake/fake_process.h"
#include "platform/strings.h"

#include <algorithm>

namespace brim::platform::fake {

namespace {

// A thin handle on a FakeOutput. Two starts of one program share that output, so a line read
// through one handle is gone for the other, and Kill through either ends both.
class FakeRunningProcess final : public RunningProcess {
 public:
  FakeRunningProcess(int pid, std::shared_ptr<FakeOutput> output)
      : pid_(pid), output_(std::move(output)) {}
  int Pid() const override { return pid_; }
  bool ReadLine(OutputLine& line) override { return output_->Next(line); }
  Result<int> Wait() override { return output_->WaitExit(); }
  void Kill() override { output_->Kill(); }

 private:
  int pid_;
  std::shared_ptr<FakeOutput> output_;
};

}  // namespace

FakeOutput::FakeOutput(const std::vector<std::string>& lines, int exit_code)
    : finished_(true), exit_code_(exit_code) {
  for (const auto& line : lines) writes_.push_back({OutputStream::kOut, line + "\n"});
}

FakeOutput::FakeOutput(std::vector<Chunk> writes, int exit_code)
    : writes_(writes.begin(), writes.end()), finished_(true), exit_code_(exit_code) {}

void FakeOutput::Push(std::string line) {
  line.push_back('\n');
  Write(OutputStream::kOut, std::move(line));
}

void FakeOutput::Write(OutputStream stream, std::string bytes) {
  std::lock_guard lock(mutex_);
  writes_.push_back({stream, std::move(bytes)});
  changed_.notify_all();
}

// The first end wins: after Finish(0), Finish(3) still leaves 0, and after Kill the code stays 1.
// Waiters in both Next and WaitExit depend on the notify.
void FakeOutput::Finish(int exit_code) {
  std::lock_guard lock(mutex_);
  if (!finished_) exit_code_ = exit_code;
  finished_ = true;
  changed_.notify_all();
}

// Hands out lines already split before it takes another write, since one write may hold several.
// Blocks while there is neither a write nor an end. Writes queued before Finish are still
// delivered, because the end counts only once the queue is empty.
bool FakeOutput::Next(OutputLine& line) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (out_.Next(line) || err_.Next(line)) return true;
    changed_.wait(lock, [this] { return !writes_.empty() || finished_; });
    if (writes_.empty()) return false;  // what is left of a line without its line feed is lost
    // One splitter per stream, so a half line on standard output is not joined to bytes from
    // standard error.
    const Chunk write = std::move(writes_.front());
    writes_.pop_front();
    (write.stream == OutputStream::kOut ? out_ : err_).Feed(write.bytes);
  }
}

// Waits for the end alone; unread output neither delays it nor is dropped by it.
int FakeOutput::WaitExit() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return finished_; });
  return exit_code_;
}

// Killing after the end changes neither the exit code nor the queued writes, but Killed still
// turns true. Lines that the splitters already hold survive a kill, as only whole writes are
// cleared.
void FakeOutput::Kill() {
  std::lock_guard lock(mutex_);
  killed_ = true;
  if (!finished_) {
    // Like a killed process: what was not read yet is lost.
    writes_.clear();
    exit_code_ = 1;
    finished_ = true;
  }
  changed_.notify_all();
}

bool FakeOutput::Killed() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

void FakeProcessRunner::SetOutput(const std::string& program, const std::vector<std::string>& args,
                                  ProcessOutput output) {
  std::lock_guard lock(mutex_);
  // nullopt in the key means no raw tail, which differs from a tail that is present but empty.
  // Arguments keep their case and must match exactly.
  exact_[{AsciiLower(program), args, std::nullopt}] = std::move(output);
}

void FakeProcessRunner::SetOutput(const Command& command, ProcessOutput output) {
  std::lock_guard lock(mutex_);
  exact_[{AsciiLower(command.program), command.args, command.raw_tail}] = std::move(output);
}

void FakeProcessRunner::SetProgramOutput(const std::string& program, ProcessOutput output) {
  std::lock_guard lock(mutex_);
  by_program_[AsciiLower(program)] = std::move(output);
}

void FakeProcessRunner::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeProcessRunner::AddProgram(const std::string& program) {
  std::lock_guard lock(mutex_);
  programs_.push_back(AsciiLower(program));
}

// Expects mutex_ to be held by the caller: it is not recursive, so locking here would deadlock
// StartDetached.
bool FakeProcessRunner::Exists(const std::string& program) const {
  const std::string name = AsciiLower(program);
  if (handler_ || by_program_.count(name) != 0 || start_outputs_.count(name) != 0) return true;
  if (std::find(programs_.begin(), programs_.end(), name) != programs_.end()) return true;
  return std::any_of(exact_.begin(), exact_.end(),
                     [&name](const auto& entry) { return std::get<0>(entry.first) == name; });
}

void FakeProcessRunner::SetFailure(const std::string& program, Error error) {
  std::lock_guard lock(mutex_);
  failures_[AsciiLower(program)] = std::move(error);
}

void FakeProcessRunner::SetStartOutput(const std::string& program,
                                       std::shared_ptr<FakeOutput> output) {
  std::lock_guard lock(mutex_);
  start_outputs_[AsciiLower(program)] = std::move(output);
}

void FakeProcessRunner::SetProcesses(std::vector<ProcessInfo> processes) {
  std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
}

void FakeProcessRunner::AddProcess(ProcessInfo process) {
  std::lock_guard lock(mutex_);
  processes_.push_back(std::move(process));
}

void FakeProcessRunner::RemoveProcess(int pid) {
  std::lock_guard lock(mutex_);
  std::erase_if(processes_, [pid](const ProcessInfo& info) { return info.pid == pid; });
}

void FakeProcessRunner::SetListFailure(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  list_failure_ = std::move(error);
}

void FakeProcessRunner::SetOutputEncoding(TextEncoding encoding) {
  std::lock_guard lock(mutex_);
  encoding_ = encoding;
}

std::vector<Command> FakeProcessRunner::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<Command> FakeProcessRunner::CommandsFor(const std::string& program) const {
  std::lock_guard lock(mutex_);
  std::vector<Command> matching;
  for (const auto& command : commands_) {
    if (AsciiLower(command.program) == AsciiLower(program)) matching.push_back(command);
  }
  return matching;
}

void FakeProcessRunner::ClearCommands() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

std::vector<ProcessInfo> FakeProcessRunner::Processes() const {
  std::lock_guard lock(mutex_);
  return processes_;
}

// Like Exists, reads under the caller's lock and takes none itself.
std::optional<Error> FakeProcessRunner::FailureFor(const std::string& program) const {
  auto it = failures_.find(AsciiLower(program));
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// The order decides who answers: a requested stop, an injected failure, the exact command, the
// program, then the handler. A program known only through AddProgram or SetStartOutput is still
// not found here.
Result<ProcessOutput> FakeProcessRunner::Run(const Command& command) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    // As a real run: a stop requested before it starts nothing (a handler may honour a later one).
    if (command.stop.stop_requested()) {
      ProcessOutput none;
      none.stopped = true;
      return none;
    }
    if (auto failure = FailureFor(command.program)) return *failure;
    if (auto it = exact_.find({AsciiLower(command.program), command.args, command.raw_tail});
        it != exact_.end()) {
      return it->second;
    }
    if (auto it = by_program_.find(AsciiLower(command.program)); it != by_program_.end()) {
      return it->second;
    }
    // Copied, so that SetHandler can replace the stored handler while this one runs.
    handler = handler_;
  }
  // Called without the lock so a handler may use the runner itself.
  if (handler) return handler(command);
  return MakeError("program not found: " + command.program, kNotFound);
}

// The process joins the list, so IsAlive(pid) holds until the test removes it or replaces the
// list.
Result<int> FakeProcessRunner::StartDetached(const Command& command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(command);
  if (auto failure = FailureFor(command.program)) return *failure;
  if (!Exists(command.program))
    return MakeError("program not found: " + command.program, kNotFound);
  const int pid = next_pid_++;
  // The list shows the bare file name: "C:\tools\app.exe" becomes "app.exe", and a name without a
  // slash stays whole.
  std::string image = command.program;
  if (const size_t slash = image.find_last_of("\\/"); slash != std::string::npos) {
    image = image.substr(slash + 1);
  }
  processes_.push_back({pid, image});
  return pid;
}

Result<std::unique_ptr<RunningProcess>> FakeProcessRunner::Start(const Command& command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(command);
  if (auto failure = FailureFor(command.program)) return *failure;
  auto it = start_outputs_.find(AsciiLower(command.program));
  if (it == start_outputs_.end())
    return MakeError("program not found: " + command.program, kNotFound);
  // Takes a pid from the same counter as StartDetached, so the two never share one, but adds
  // nothing to the process list: IsAlive is false for it unless the test adds the pid.
  return std::unique_ptr<RunningProcess>(
      std::make_unique<FakeRunningProcess>(next_pid_++, it->second));
}

Result<std::vector<ProcessInfo>> FakeProcessRunner::ListProcesses() {
  std::lock_guard lock(mutex_);
  if (list_failure_) return *list_failure_;
  return processes_;
}

Result<bool> FakeProcessRunner::IsAlive(int pid) {
  std::lock_guard lock(mutex_);
  // Refused even if a test has listed such a pid.
  if (pid <= 0) return false;
  return std::any_of(processes_.begin(), processes_.end(),
                     [pid](const ProcessInfo& info) { return info.pid == pid; });
}

TextEncoding FakeProcessRunner::OutputEncoding() const {
  std::lock_guard lock(mutex_);
  return encoding_;
}

}  // namespace brim::platform::fake
