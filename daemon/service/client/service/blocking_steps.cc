#include "daemon/service/client/service/blocking_steps.h"

#include <utility>

namespace brim::service {

BlockingSteps::BlockingSteps(tasks::Spawner spawn, std::string name, std::size_t width)
    : spawn_(std::move(spawn)), name_(std::move(name)), width_(width == 0 ? 1 : width) {}

BlockingSteps::~BlockingSteps() { Close(); }

void BlockingSteps::Post(Step step) {
  std::deque<Step> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || !spawn_) {
      dropped.push_back(std::move(step));
    } else {
      shared_->queue.push_back(std::move(step));
      if (shared_->running < width_) {
        // Started under the lock, so Close (which takes it) never returns while a start through
        // the spawner is still under way.
        ++shared_->running;
        const bool started =
            spawn_(name_, [shared = shared_](const std::stop_token& stop) { Work(shared, stop); });
        if (!started) {
          --shared_->running;
          // Nobody is left to take the queue: the spawner's owner is stopping.
          if (shared_->running == 0) dropped.swap(shared_->queue);
        }
      }
    }
  }
  for (auto& refused : dropped) refused(false);
}

void BlockingSteps::Close() {
  std::deque<Step> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->queue);
  }
  for (auto& refused : dropped) refused(false);
}

std::size_t BlockingSteps::Workers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

void BlockingSteps::Work(const std::shared_ptr<Shared>& shared, const std::stop_token& stop) {
  // Bounded by the queue: each pass takes one step off it, and the worker ends when it is empty.
  while (true) {
    Step step;
    bool run = false;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->queue.empty()) {
        --shared->running;
        return;
      }
      step = std::move(shared->queue.front());
      shared->queue.pop_front();
      run = !stop.stop_requested() && !shared->closed;
    }
    step(run);
  }
}

}  // namespace brim::service
