#include "daemon/lib/timing/timing.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace brim::timing {
namespace {

double ScaleFromEnvironment() {
  const char* text = std::getenv("BRIM_TIME_SCALE");  // NOLINT(concurrency-mt-unsafe): read once
  if (text == nullptr) return 1.0;
  try {
    double value = std::stod(text);
    // 0.5 or NaN fails this test and gives 1, so no wait is lengthened.
    return value >= 1.0 ? value : 1.0;
  } catch (...) {
    return 1.0;
  }
}

}  // namespace

double Scale() {
  static const double from_env = ScaleFromEnvironment();
  return from_env;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return duration;
  // At scale 10, 25 ms gives 2, and 5 ms gives 0, raised to 1 below.
  auto scaled = static_cast<long long>(static_cast<double>(duration.count()) / Scale());
  return std::chrono::milliseconds(scaled < 1 ? 1 : scaled);
}

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(Scaled(duration)); }

bool SleepUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // With a predicate that stays false, a spurious wake-up cannot end the wait early.
  cv.wait_for(lock, stop, Scaled(duration), [] { return false; });
  return !stop.stop_requested();
}

struct Timer::Shared {
  enum class Phase { kPending, kRunning, kEnded };
  std::mutex mutex;
  std::condition_variable ended;
  Phase phase = Phase::kPending;
  std::thread::id runner;  // while running
  std::function<void()> callback;
};

Timer::Timer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Timer::~Timer() { Cancel(); }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

bool Timer::Cancel() {
  if (!shared_) return false;
  const std::shared_ptr<Shared> shared = std::move(shared_);
  std::function<void()> dropped;  // what the callback holds goes outside the lock
  std::unique_lock lock(shared->mutex);
  if (shared->phase == Shared::Phase::kPending) {
    shared->phase = Shared::Phase::kEnded;
    dropped = std::move(shared->callback);
    lock.unlock();
    return true;
  }
  if (shared->runner != std::this_thread::get_id()) {
    shared->ended.wait(lock, [&] { return shared->phase == Shared::Phase::kEnded; });
  }
  return false;
}

Timer TimerList::Add(TimePoint due, std::function<void()> callback) {
  DropEnded();
  auto shared = std::make_shared<Timer::Shared>();
  shared->callback = std::move(callback);
  timers_.emplace(due, shared);
  return Timer(std::move(shared));
}

std::shared_ptr<Timer::Shared> TimerList::TakeDue(TimePoint now, TimePoint* due) {
  if (timers_.empty() || timers_.begin()->first > now) return nullptr;
  if (due != nullptr) *due = timers_.begin()->first;
  auto timer = std::move(timers_.begin()->second);
  timers_.erase(timers_.begin());
  return timer;
}

bool TimerList::NextDue(TimePoint& due) {
  DropEnded();
  if (timers_.empty()) return false;
  due = timers_.begin()->first;
  return true;
}

std::size_t TimerList::Pending() {
  DropEnded();
  return timers_.size();
}

std::vector<TimerList::TimePoint> TimerList::PendingDeadlines() {
  DropEnded();
  std::vector<TimePoint> deadlines;
  deadlines.reserve(timers_.size());
  for (const auto& entry : timers_) deadlines.push_back(entry.first);
  return deadlines;
}

void TimerList::DropEnded() {
  std::erase_if(timers_, [](const auto& entry) {
    std::lock_guard lock(entry.second->mutex);
    return entry.second->phase != Timer::Shared::Phase::kPending;
  });
}

void TimerList::Fire(const std::shared_ptr<Timer::Shared>& timer) {
  std::function<void()> callback;
  {
    std::lock_guard lock(timer->mutex);
    if (timer->phase != Timer::Shared::Phase::kPending) return;
    timer->phase = Timer::Shared::Phase::kRunning;
    timer->runner = std::this_thread::get_id();
    callback = std::move(timer->callback);
  }
  callback();
  callback = nullptr;  // what it held goes before a waiting Cancel returns
  std::lock_guard lock(timer->mutex);
  timer->phase = Timer::Shared::Phase::kEnded;
  timer->ended.notify_all();
}

namespace {

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }

  bool Sleep(std::chrono::milliseconds duration, const std::stop_token& stop) override {
    return SleepUnlessStopped(duration, stop);
  }

  Result<Timer> After(std::chrono::milliseconds delay, std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this](const std::stop_token& stop) { RunTimers(stop); });
      } catch (const std::system_error& error) {
        return MakeError(std::string("no timer thread: ") + error.what(), error.code().value());
      }
    }
    Timer timer = timers_.Add(Now() + Scaled(delay), std::move(callback));
    ++added_;
    changed_.notify_all();
    return timer;
  }

 private:
  void RunTimers(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (auto due = timers_.TakeDue(Now())) {
        lock.unlock();
        TimerList::Fire(due);
        lock.lock();
        continue;
      }
      // A timer added meanwhile may be due earlier: look again then.
      const std::size_t seen = added_;
      const auto added = [&] { return added_ != seen; };
      TimerList::TimePoint next;
      if (timers_.NextDue(next)) {
        changed_.wait_until(lock, stop, next, added);
      } else {
        changed_.wait(lock, stop, added);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  TimerList timers_;
  std::size_t added_ = 0;
  // Last: stopped and joined before the members it uses go.
  std::jthread thread_;
};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace brim::timing
