// What the service dispatcher contract's `start` and `stop` do, and the notes they leave in
// order, shared by the suites run in this process and the Windows service child that runs them
// under the service manager (win32/contract_main.cc).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brim::platform::testing {

enum class StartKind {
  kReturns,     // start returns at once
  kUntilStop,   // start returns once stop has run: Run must wait for it
  kStuck,       // start never returns by itself: Run returns without it
  kNoStopWork,  // an empty stop function
};

inline const char* ModeName(StartKind kind) {
  switch (kind) {
    case StartKind::kReturns:
      return "returns";
    case StartKind::kUntilStop:
      return "until-stop";
    case StartKind::kStuck:
      return "stuck";
    case StartKind::kNoStopWork:
      return "no-stop-work";
  }
  return "";
}

inline std::optional<StartKind> ParseMode(const std::string& name) {
  for (auto kind :
       {StartKind::kReturns, StartKind::kUntilStop, StartKind::kStuck, StartKind::kNoStopWork}) {
    if (name == ModeName(kind)) return kind;
  }
  return std::nullopt;
}

// The note the test waits for before it asks the service to stop.
inline std::string StopAfter(StartKind kind) {
  return kind == StartKind::kReturns || kind == StartKind::kNoStopWork ? "start returned" : "start";
}

// The callbacks of one Run. Made on the thread that calls Run; shared with the start task, which
// may outlive the test when it is stuck.
class Scenario : public std::enable_shared_from_this<Scenario> {
 public:
  Scenario(StartKind kind, std::function<void(const std::string&)> note)
      : kind_(kind), note_(std::move(note)), run_thread_(std::this_thread::get_id()) {}

  std::function<void()> Start() {
    return [self = shared_from_this()] {
      self->note_(std::this_thread::get_id() == self->run_thread_ ? "start on Run's thread"
                                                                  : "start");
      // A wait that runs out is noted: a Run that never gives up on the start shows.
      if (self->kind_ == StartKind::kUntilStop) {
        if (!self->WaitFor([&] { return self->stopped_; })) self->note_("start timed out");
      } else if (self->kind_ == StartKind::kStuck) {
        if (!self->WaitFor([&] { return self->released_; })) self->note_("start timed out");
      }
      self->note_("start returned");
    };
  }

  std::function<void()> Stop() {
    if (kind_ == StartKind::kNoStopWork) return {};
    return [self = shared_from_this()] {
      self->note_("stop");
      std::lock_guard lock(self->mutex_);
      self->stopped_ = true;
      self->changed_.notify_all();
    };
  }

  // Lets a stuck start end (the test is over).
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  template <typename Done>
  bool WaitFor(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), done);
  }

  const StartKind kind_;
  const std::function<void(const std::string&)> note_;
  const std::thread::id run_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool released_ = false;
};

// Notes kept in order, waited for by the test.
class Journal {
 public:
  void Note(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }
  bool WaitFor(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Runs `dispatcher` in this process on a thread of its own: `stop_run(thread)` is the service
// manager's stop, made once the scenario is far enough. The journal as Run returned.
template <typename Dispatcher, typename StopRun>
std::vector<std::string> RunInProcess(Dispatcher& dispatcher, StartKind kind, StopRun stop_run) {
  auto journal = std::make_shared<Journal>();
  std::shared_ptr<Scenario> scenario;
  std::mutex made_mutex;
  std::vector<std::string> at_return;
  std::thread runner([&] {
    auto own = std::make_shared<Scenario>(
        kind, [journal](const std::string& line) { journal->Note(line); });
    {
      std::lock_guard lock(made_mutex);
      scenario = own;
    }
    const auto status = dispatcher.Run("BrimContractService", own->Start(), own->Stop());
    journal->Note(status.ok() ? "returned ok" : "returned " + status.message());
    at_return = journal->Lines();
  });
  // Stopped even when the note never comes, so the runner ends and the lines show why.
  (void)journal->WaitFor(StopAfter(kind));
  stop_run(runner);
  runner.join();
  std::lock_guard lock(made_mutex);
  if (scenario) scenario->Release();
  return at_return;
}

}  // namespace brim::platform::testing
