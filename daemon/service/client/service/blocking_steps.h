// The blocking steps of streams (a web probe, a knock, a traffic counter read) run here, on at
// most `width` tasks shared by every stream of a kind: the threads follow the work in hand, not
// the number of streams, and a stream waiting for its turn holds none.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/lib/tasks/task_group.h"

namespace brim::service {

class BlockingSteps {
 public:
  // Called once: with true on a worker to do its work, or with false when it will never run
  // (stopping, closed).
  using Step = std::function<void(bool run)>;

  // Tasks are started through `spawn` (each on a thread of its own, never inline) under `name`
  // while steps wait, and end when none does.
  BlockingSteps(tasks::Spawner spawn, std::string name, std::size_t width);
  // Closes.
  ~BlockingSteps();
  BlockingSteps(const BlockingSteps&) = delete;
  BlockingSteps& operator=(const BlockingSteps&) = delete;

  // Queues `step` behind the others. When it cannot run, it is called with false before this
  // returns or by a worker.
  void Post(Step step);

  // Refuses new steps and drops the queued ones; a step already running finishes. After this the
  // spawner is no longer used, so its owner may go.
  void Close();

  // Workers running now.
  std::size_t Workers() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::deque<Step> queue;
    std::size_t running = 0;
    bool closed = false;
  };
  static void Work(const std::shared_ptr<Shared>& shared, const std::stop_token& stop);

  const tasks::Spawner spawn_;
  const std::string name_;
  const std::size_t width_;
  // Shared with the workers, which may outlive this object when the spawner's group lets them go.
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace brim::service
