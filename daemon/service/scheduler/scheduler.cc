/*
 * Keeps a list of periodic jobs and launches those that are due. The tick thread made by Start
 * calls RunPending, which selects and reschedules jobs under the mutex and then hands copies of
 * their functions to Spawn with the mutex released. Options can replace both the clock and the way
 * runs are launched.
 */
#include "daemon/service/scheduler/scheduler.h"

#include <algorithm>

#include "daemon/lib/timing/timing.h"
#include "platform/thread_name.h"

namespace brim::scheduler {

namespace {

// Steady time whose elapsed part is multiplied by the time scale, so whole-process tests with
// BRIM_TIME_SCALE see their 30-second jobs come sooner, in step with the scaled tick.
TimePoint ScaledNow() {
  // The origin is fixed by the first call and shared by later ones. With a scale of 10, 3 seconds
  // of real time count as 30.
  static const TimePoint origin = Clock::now();
  auto elapsed = Clock::now() - origin;
  auto scaled =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, Clock::period>(
          static_cast<double>(elapsed.count()) * timing::Scale()));
  return origin + scaled;
}

}  // namespace

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options options) : options_(std::move(options)) {}

Scheduler::~Scheduler() { Stop(); }

TimePoint Scheduler::Now() const { return options_.now ? options_.now() : ScaledNow(); }

void Scheduler::Spawn(std::function<void()> fn) {
  if (options_.spawn) {
    options_.spawn(std::move(fn));
  } else {
    (void)own_runs_.Start("job", std::move(fn));
  }
}

int Scheduler::Add(std::chrono::seconds interval, std::function<void()> fn) {
  // RunPending steps forward by the interval until it passes the present; a zero interval would
  // keep that loop running forever while holding the mutex.
  if (interval <= std::chrono::seconds::zero()) interval = std::chrono::seconds(1);
  TimePoint now = Now();
  std::lock_guard lock(mutex_);
  int id = next_id_++;
  jobs_.push_back(Job{id, interval, std::move(fn), TimePoint{}, now + interval});
  return id;
}

int Scheduler::RunPending() {
  TimePoint now = Now();
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    // These pointers into jobs_ hold only while the mutex keeps Add from growing the vector.
    std::vector<Job*> ready;
    for (auto& job : jobs_) {
      if (job.next_run <= now) ready.push_back(&job);
    }
    std::stable_sort(ready.begin(), ready.end(),
                     [](const Job* a, const Job* b) { return a->next_run < b->next_run; });
    for (Job* job : ready) {
      job->last_run = now;
      // A 30-second job due at 30 but reached at 95 runs once and is next due at 125; the runs at
      // 60 and 90 are dropped.
      TimePoint next = now + job->interval;
      while (next <= now) next += job->interval;
      job->next_run = next;
      // A copy, because the job keeps its function for later runs.
      due.push_back(job->fn);
    }
  }
  // Launched without the mutex, so a spawn that runs the job in place can still call back into the
  // scheduler.
  for (auto& fn : due) Spawn(std::move(fn));
  return static_cast<int>(due.size());
}

StopSignal Scheduler::Start() {
  std::lock_guard lock(mutex_);
  // Later calls get the same signal, also after Stop; the tick is not started again.
  if (stopped_) return stopped_;
  stopped_ = std::make_shared<observer::Signal>();
  ticker_ = std::jthread([this, stopped = stopped_](const std::stop_token& stop) {
    platform::NameThisThread("job tick");
    while (timing::SleepUnlessStopped(options_.tick, stop) && !stop.stop_requested()) {
      RunPending();
    }
    stopped->Set();
  });
  return stopped_;
}

void Scheduler::Stop() {
  std::jthread ticker;
  {
    std::lock_guard lock(mutex_);
    // The thread is taken out under the mutex but joined after its release, since a tick in
    // RunPending needs that mutex to finish.
    ticker = std::move(ticker_);
  }
  if (ticker.joinable()) {
    ticker.request_stop();
    ticker.join();
  }
}

TimePoint Scheduler::NextRun(int id) const {
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs_) {
    if (job.id == id) return job.next_run;
  }
  // An unknown id gives the default time point, as LastRun also does for a job that has not run
  // yet.
  return TimePoint{};
}

TimePoint Scheduler::LastRun(int id) const {
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs_) {
    if (job.id == id) return job.last_run;
  }
  return TimePoint{};
}

std::size_t Scheduler::JobCount() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace brim::scheduler
