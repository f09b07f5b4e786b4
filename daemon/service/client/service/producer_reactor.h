// A server stream whose messages come from a task of its own (timed records, a sequence of
// slow checks): the task writes one message at a time and learns whether it went out. Stopping
// the call (the caller leaves, the server shuts down) stops the task's waits.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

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
    task_.request_stop();
    // Finish is the task's last act; it may still be leaving. The framework runs OnDone on a
    // thread of its own (this reactor is not inlineable), never on the task, so the join ends.
    task_.join();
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

  std::mutex mutex_;
  std::condition_variable changed_;
  Msg pending_;
  bool writing_ = false;
  bool write_ok_ = false;
  std::jthread task_;
};

}  // namespace brim::service
