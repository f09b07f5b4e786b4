// A server stream that runs a sequence of steps for one caller without a thread of its own:
// waits go on the engine's timers, blocking work goes to BlockingSteps shared by every stream,
// and messages go out one write at a time. The caller leaving, the server shutting down or a
// failed write ends it; nothing of it is left waiting then.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "daemon/service/client/service/blocking_steps.h"
#include "daemon/service/client/service/engine_timer.h"

namespace brim::service {

template <typename Msg>
class SequenceReactor final : public grpc::ServerWriteReactor<Msg> {
  struct Core;

 public:
  // What the body uses to go on. Each operation's continuation runs only while the stream is
  // live, on whatever thread completed the operation, with no lock of the stream held; once the
  // stream is over, continuations are dropped. One operation at a time.
  class Steps {
   public:
    // Goes on after `delay`.
    void After(std::chrono::milliseconds delay, std::function<void()> next) const {
      if (auto core = core_.lock()) core->After(core, delay, std::move(next));
    }
    // Runs `work` on a worker, then goes on with its result. Queued work of a stream that is over
    // by its turn is skipped.
    template <typename Work, typename Next>
    void Run(Work work, Next next) const {
      if (auto core = core_.lock()) core->Run(core, std::move(work), std::move(next));
    }
    // Sends `message`; goes on with whether it went out.
    void Write(Msg message, std::function<void(bool ok)> next) const {
      if (auto core = core_.lock()) core->Write(std::move(message), std::move(next));
    }
    void Finish(const grpc::Status& status) const {
      if (auto core = core_.lock()) core->End(status);
    }
    // Requested once the stream is over (the caller left, the server shuts down, it finished):
    // for blocking work that can be cut short.
    std::stop_token Over() const {
      if (auto core = core_.lock()) return core->over.get_token();
      std::stop_source gone;
      gone.request_stop();
      return gone.get_token();
    }

   private:
    friend class SequenceReactor;
    explicit Steps(std::weak_ptr<Core> core) : core_(std::move(core)) {}
    std::weak_ptr<Core> core_;
  };

  using Body = std::function<void(const Steps&)>;

  // Runs `body` at once. A stream the caller leaves, or whose work `workers` refuses (closed,
  // stopping), ends with `when_over`.
  SequenceReactor(Timers timers, std::shared_ptr<BlockingSteps> workers, grpc::Status when_over,
                  const Body& body)
      : core_(std::make_shared<Core>(this, std::move(timers), std::move(workers),
                                     std::move(when_over))) {
    // Tells the caller that the stream has begun.
    this->StartSendInitialMetadata();
    body(Steps(core_));
  }

  void OnSendInitialMetadataDone(bool) override {}

  void OnWriteDone(bool ok) override {
    std::function<void(bool)> next;
    bool cancelled = false;
    {
      std::lock_guard lock(core_->mutex);
      core_->writing = false;
      next = std::move(core_->after_write);
      cancelled = core_->cancelled;
    }
    // A failed write is the body's to report. One that was on its way when the caller left can
    // still succeed: the stream ends here all the same.
    if (next && (!ok || !cancelled)) next(ok);
    if (cancelled) core_->End(core_->when_over);
  }

  // With a write pending, its completion ends the stream instead: the write cannot outlive the
  // call, since a cancelled call fails what it has pending.
  void OnCancel() override {
    std::unique_ptr<PendingWait> wait;
    bool idle = false;
    {
      std::lock_guard lock(core_->mutex);
      core_->cancelled = true;
      wait = std::move(core_->wait);
      idle = !core_->writing;
    }
    wait.reset();
    core_->over.request_stop();
    if (idle) core_->End(core_->when_over);
  }

  void OnDone() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->finished = true;
      core_->reactor = nullptr;
    }
    delete this;
  }

 private:
  // Outlives the reactor while a timer or a worker still holds it for a moment.
  struct Core {
    Core(SequenceReactor* owner, Timers timers_in, std::shared_ptr<BlockingSteps> workers_in,
         grpc::Status over)
        : reactor(owner),
          timers(std::move(timers_in)),
          workers(std::move(workers_in)),
          when_over(std::move(over)) {}

    bool OverLocked() const { return finished || cancelled; }
    bool Over() {
      std::lock_guard lock(mutex);
      return OverLocked();
    }

    void After(const std::shared_ptr<Core>& self, std::chrono::milliseconds delay,
               std::function<void()> next) {
      std::unique_lock lock(mutex);
      if (OverLocked()) return;
      const unsigned long id = ++wait_id;
      lock.unlock();
      // Armed outside the lock: the engine may call back at once, on this thread.
      auto armed =
          timers(delay, [weak = std::weak_ptr<Core>(self), id, next = std::move(next)](bool fired) {
            auto core = weak.lock();
            if (!fired || !core) return;
            {
              std::lock_guard inner(core->mutex);
              if (core->OverLocked() || core->wait_id != id) return;
            }
            next();
          });
      lock.lock();
      // Kept only while it is the stream's current wait; one that already fired (the stream
      // moved on) or belongs to a stream that is over goes now, outside the lock.
      if (!OverLocked() && wait_id == id) std::swap(wait, armed);
      lock.unlock();
      armed.reset();
    }

    template <typename Work, typename Next>
    void Run(const std::shared_ptr<Core>& self, Work work, Next next) {
      workers->Post([weak = std::weak_ptr<Core>(self), work = std::move(work),
                     next = std::move(next)](bool run) mutable {
        auto core = weak.lock();
        if (!core || core->Over()) return;
        if (!run) {
          core->End(core->when_over);
          return;
        }
        auto result = work();
        if (core->Over()) return;
        next(std::move(result));
      });
    }

    void Write(Msg message, std::function<void(bool)> next) {
      SequenceReactor* writer = nullptr;
      {
        std::lock_guard lock(mutex);
        if (OverLocked()) return;
        pending = std::move(message);
        after_write = std::move(next);
        writing = true;
        writer = reactor;
      }
      // Safe outside the lock: the stream cannot finish while a write is pending.
      writer->StartWrite(&pending);
    }

    // Finishes once; the framework calls OnDone only after Finish, so the reactor is alive here.
    void End(const grpc::Status& status) {
      SequenceReactor* finisher = nullptr;
      std::unique_ptr<PendingWait> dropped;
      {
        std::lock_guard lock(mutex);
        if (finished) return;
        finished = true;
        finisher = reactor;
        dropped = std::move(wait);
      }
      dropped.reset();
      over.request_stop();
      finisher->Finish(status);
    }

    std::mutex mutex;
    SequenceReactor* reactor;
    const Timers timers;
    // Shared: a timer's continuation may still post work while the service that owns the workers
    // goes; a closed one refuses it.
    const std::shared_ptr<BlockingSteps> workers;
    const grpc::Status when_over;
    std::unique_ptr<PendingWait> wait;
    unsigned long wait_id = 0;
    Msg pending;
    std::function<void(bool)> after_write;
    bool writing = false;
    bool cancelled = false;
    bool finished = false;
    std::stop_source over;  // requested once cancelled or finished
  };

  std::shared_ptr<Core> core_;
};

}  // namespace brim::service
