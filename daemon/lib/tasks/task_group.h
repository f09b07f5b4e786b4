// Owner of a service's background tasks: each runs on a thread of its own that the group joins.
// Every task gets the group's stop token; a task that ends by itself is reaped at the next start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace brim::tasks {

using Task = std::function<void(std::stop_token)>;

// How a component starts a task without owning threads itself: a name (for the log and for a
// stop that takes too long) and the body. Returns false when the task was not started (stopping).
using Spawner = std::function<bool(std::string name, Task task)>;

class TaskGroup {
 public:
  TaskGroup() = default;
  // Requests stop and waits for every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` with the group's stop token. Refused (false, nothing run) when no thread can
  // be made, and once stop was requested, so nothing starts behind a stop.
  bool Start(std::string name, Task task);
  bool Start(std::string name, std::function<void()> task);

  void RequestStop();
  bool StopRequested() const;
  std::stop_token Token() const;

  // Waits up to `deadline` for every task to end and joins them. Returns the names of those still
  // running then; they are let go, since the process is about to end. Empty: all joined.
  std::vector<std::string> Join(std::chrono::milliseconds deadline);

  // Tasks started and not yet ended (those let go by Join not counted).
  std::size_t Running() const;

  // A spawner that starts tasks in this group (valid as long as the group).
  Spawner AsSpawner();

 private:
  // Shared with the tasks, so one let go at Join never touches a group that is gone.
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
  };
  struct Entry {
    std::string name;
    std::thread thread;
    std::shared_ptr<bool> done;  // under Shared::mutex
  };

  void ReapLocked();
  bool AllDoneLocked() const;

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::stop_source stop_;
  std::list<Entry> tasks_;  // under shared_->mutex
};

}  // namespace brim::tasks
