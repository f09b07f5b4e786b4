// Timers for code that waits on service::Timers: time moves only when the test moves it, and the
// waits that come due fire on the test's thread, so the timers hold no thread of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "daemon/service/client/service/engine_timer.h"

namespace brim::testsupport {

class ManualTimers {
 public:
  // Arms waits on these timers; usable after this object is gone (waits armed then never fire).
  service::Timers AsTimers() const {
    return [shared = shared_](std::chrono::milliseconds delay, std::function<void(bool)> done) {
      std::uint64_t id = 0;
      {
        std::lock_guard lock(shared->mutex);
        id = ++shared->next_id;
        shared->armed.emplace(id, Entry{shared->now + delay, std::move(done)});
        shared->changed.notify_all();
      }
      return std::unique_ptr<service::PendingWait>(std::make_unique<Wait>(shared, id));
    };
  }

  // Moves time on and fires, on this thread and in deadline order, every wait now due.
  void Advance(std::chrono::milliseconds duration) {
    std::vector<std::function<void(bool)>> due;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->now += duration;
      std::multimap<std::chrono::milliseconds, std::uint64_t> order;
      for (const auto& [id, entry] : shared_->armed) {
        if (entry.deadline <= shared_->now) order.emplace(entry.deadline, id);
      }
      for (const auto& [deadline, id] : order) {
        due.push_back(std::move(shared_->armed.at(id).done));
        shared_->armed.erase(id);
      }
      shared_->changed.notify_all();
    }
    for (auto& done : due) done(true);
  }

  // Waits (in real time, bounded) until at least `count` waits are armed.
  bool WaitForPending(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] { return shared_->armed.size() >= count; });
  }

  // Advances one `step` at a time, `steps` times, each once `pending` waits are armed; false when
  // a step's waits never came.
  bool Step(std::chrono::milliseconds step, int steps, std::size_t pending = 1,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (int i = 0; i < steps; ++i) {
      if (!WaitForPending(pending, limit)) return false;
      Advance(step);
    }
    return true;
  }

  std::size_t Pending() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->armed.size();
  }
  // Waits destroyed before they came due.
  std::size_t Cancelled() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->cancelled;
  }

 private:
  struct Entry {
    std::chrono::milliseconds deadline;
    std::function<void(bool)> done;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::milliseconds now{0};
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Entry> armed;
    std::size_t cancelled = 0;
  };
  class Wait final : public service::PendingWait {
   public:
    Wait(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    ~Wait() override {
      std::function<void(bool)> done;
      {
        std::lock_guard lock(shared_->mutex);
        auto found = shared_->armed.find(id_);
        if (found == shared_->armed.end()) return;
        done = std::move(found->second.done);
        shared_->armed.erase(found);
        ++shared_->cancelled;
        shared_->changed.notify_all();
      }
      done(false);
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace brim::testsupport
