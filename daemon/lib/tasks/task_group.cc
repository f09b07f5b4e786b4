#include "daemon/lib/tasks/task_group.h"

#include <utility>

#include "platform/thread_name.h"

namespace brim::tasks {

TaskGroup::~TaskGroup() {
  RequestStop();
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [this] { return AllDoneLocked(); });
  ReapLocked();
}

bool TaskGroup::Start(std::string name, Task task) {
  std::lock_guard lock(shared_->mutex);
  if (stop_.stop_requested()) return false;
  ReapLocked();
  auto done = std::make_shared<bool>(false);
  std::thread thread;
  try {
    thread = std::thread([shared = shared_, done, token = stop_.get_token(), task = std::move(task),
                          label = name]() mutable {
      platform::NameThisThread(label);
      {
        // Ends with the body, so nothing of the task runs after it is marked done.
        Task body = std::move(task);
        body(token);
      }
      std::lock_guard done_lock(shared->mutex);
      *done = true;
      shared->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return false;  // no thread could be made (the process's limit): a refusal, not a throw
  }
  tasks_.push_back(Entry{std::move(name), std::move(thread), std::move(done)});
  return true;
}

bool TaskGroup::Start(std::string name, std::function<void()> task) {
  return Start(std::move(name), [task = std::move(task)](const std::stop_token&) { task(); });
}

void TaskGroup::RequestStop() { stop_.request_stop(); }

bool TaskGroup::StopRequested() const { return stop_.stop_requested(); }

std::stop_token TaskGroup::Token() const { return stop_.get_token(); }

std::vector<std::string> TaskGroup::Join(std::chrono::milliseconds deadline) {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait_for(lock, deadline, [this] { return AllDoneLocked(); });
  ReapLocked();
  std::vector<std::string> lingering;
  for (auto& entry : tasks_) {
    lingering.push_back(entry.name);
    // The process ends next; a task that ignored its stop cannot be waited for any longer.
    entry.thread.detach();
  }
  tasks_.clear();
  return lingering;
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(shared_->mutex);
  std::size_t running = 0;
  for (const auto& entry : tasks_) running += *entry.done ? 0 : 1;
  return running;
}

bool TaskGroup::AllDoneLocked() const {
  for (const auto& entry : tasks_) {
    if (!*entry.done) return false;
  }
  return true;
}

Spawner TaskGroup::AsSpawner() {
  return [this](std::string name, Task task) { return Start(std::move(name), std::move(task)); };
}

void TaskGroup::ReapLocked() {
  // A finished task's thread has nothing left but its exit: joining it does not wait.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace brim::tasks
