// The process-wide job scheduler: a one-second tick; each due job runs on a task of its own.
// A job's first run comes one interval after it was registered; after a run the next one is the
// run's start plus the interval, advanced by further intervals until it lies in the future, so a
// late tick never causes a burst of catch-up runs. Runs of one job may overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/lib/observer/signal.h"
#include "daemon/lib/tasks/task_group.h"

namespace brim::scheduler {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Given when the stopped scheduler has ended its tick task.
using StopSignal = std::shared_ptr<observer::Signal>;

class Scheduler {
 public:
  struct Options {
    std::function<TimePoint()> now;                    // empty: steady clock, time-scaled
    std::function<void(std::function<void()>)> spawn;  // empty: a task of the scheduler's own
    std::chrono::milliseconds tick{1000};              // goes through the timing helper
  };

  Scheduler();
  explicit Scheduler(Options options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` to run every `interval`; returns its id. Callables returning a value (an
  // error, say) are accepted; the result is ignored and the next run comes at the normal time.
  template <typename F>
  int Every(std::chrono::seconds interval, F&& job) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      return Add(interval, std::function<void()>(std::forward<F>(job)));
    } else {
      return Add(interval,
                 std::function<void()>([fn = std::forward<F>(job)]() mutable { (void)fn(); }));
    }
  }

  // Starts the tick task (once); the returned signal is given when Stop() has ended it.
  StopSignal Start();
  void Stop();

  // One tick: starts every job whose next run has been reached, earliest first. Returns how many.
  int RunPending();

  // The next run time of a job (for tests and diagnostics).
  TimePoint NextRun(int id) const;
  TimePoint LastRun(int id) const;
  std::size_t JobCount() const;

 private:
  struct Job {
    int id;
    std::chrono::seconds interval;
    std::function<void()> fn;
    TimePoint last_run{};
    TimePoint next_run{};
  };

  int Add(std::chrono::seconds interval, std::function<void()> fn);
  TimePoint Now() const;
  void Spawn(std::function<void()> fn);

  Options options_;
  tasks::TaskGroup own_runs_;  // the runs when no spawn is given; joined on destruction
  mutable std::mutex mutex_;
  std::vector<Job> jobs_;
  int next_id_ = 1;
  StopSignal stopped_;
  std::jthread ticker_;
};

}  // namespace brim::scheduler
