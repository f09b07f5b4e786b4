// A server stream whose messages come from a task (timed records, a sequence of slow checks):
// the task writes one message at a time and learns whether it went out. On a task of the
// reactor's own, stopping the call (the caller leaves, the server shuts down) stops the task's
// waits; on an owner's task, the owner's stop does.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "daemon/lib/tasks/task_group.h"

namespace brim::service {

template <typename Msg>
class ProducerReactor final : public grpc::ServerWriteReactor<Msg> {
 public:
  // Sends one message and waits for it to go out; false when it did not (the stream is over).
  using Emit = std::function<bool(const Msg&)>;
  // Runs on the stream's task; its status ends the call.
  using Produce = std::function<grpc::Status(const Emit&, const std::stop_token&)>;

  explicit ProducerReactor(Produce produce) {
    task_ = std::jthread([this, produce = std::move(produce)](const std::stop_token& stop) {
      const grpc::Status status =
          produce([this, &stop](const Msg& message) { return Write(message, stop); }, stop);
      this->Finish(status);
    });
  }

  // The task is one of the owner's, started through `spawn` as `name`: it gets the owner's stop
  // token, so the owner's stop ends the work, while the caller leaving only makes sends fail.
  // When `spawn` refuses (the owner is stopping) the call ends with UNAVAILABLE at once.
  ProducerReactor(Produce produce, const tasks::Spawner& spawn, const std::string& name)
      : spawned_(std::make_shared<Spawned>()) {
    auto body = [this, spawned = spawned_, produce = std::move(produce)](std::stop_token stop) {
      const grpc::Status status =
          produce([this, &stop](const Msg& message) { return Write(message, stop); }, stop);
      this->Finish(status);
      // The last act: from here on OnDone may delete this reactor.
      std::lock_guard lock(spawned->mutex);
      spawned->ended = true;
      spawned->changed.notify_all();
    };
    if (!spawn || !spawn(name, std::move(body))) {
      {
        std::lock_guard lock(spawned_->mutex);
        spawned_->ended = true;
      }
      this->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "service stopping"));
    }
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    write_ok_ = ok;
    changed_.notify_all();
  }

  void OnCancel() override {
    task_.request_stop();
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  void OnDone() override {
    if (spawned_) {
      // An owner's task: it has finished the call and is only leaving.
      std::unique_lock lock(spawned_->mutex);
      spawned_->changed.wait(lock, [this] { return spawned_->ended; });
    } else {
      task_.request_stop();
      // Finish is the task's last act; it may still be leaving. The framework runs OnDone on a
      // thread of its own (this reactor is not inlineable), never on the task, so the join ends.
      task_.join();
    }
    delete this;
  }

 private:
  bool Write(const Msg& message, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return false;
    pending_ = message;
    writing_ = true;
    lock.unlock();
    this->StartWrite(&pending_);
    lock.lock();
    // A write always completes (failed when the call is cancelled), so this wait ends.
    changed_.wait(lock, [this] { return !writing_; });
    return write_ok_;
  }

  // Whether an owner's task has left this reactor; shared, so the task may set it last.
  struct Spawned {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  Msg pending_;
  bool writing_ = false;
  bool write_ok_ = false;
  std::jthread task_;                 // the reactor's own task
  std::shared_ptr<Spawned> spawned_;  // or the owner's
};

}  // namespace brim::service
