// A server stream that follows one observable property for one caller: every change after the
// call, in order, one write at a time, without holding a thread while it waits.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "daemon/lib/observer/property.h"
#include "daemon/logger/logger.h"

namespace brim::service {

// Follows one property for one caller: every change after the call, in order, one write at a
// time. The reactor ends when a write fails or the caller goes away.
template <typename T, typename Msg>
class WatchReactor final : public grpc::ServerWriteReactor<Msg> {
 public:
  // Turns a new value into the message to send, or nothing to skip it.
  using Convert = std::function<std::optional<Msg>(const T&)>;

  WatchReactor(const observer::Property<T>& property, Convert convert, std::string error_line)
      : core_(std::make_shared<Core>(this, property.Observe(), std::move(convert),
                                     std::move(error_line))) {
    // Tells the caller that the observation has begun.
    this->StartSendInitialMetadata();
    Core::Pump(core_);
  }

  void OnSendInitialMetadataDone(bool) override {}

  void OnWriteDone(bool ok) override {
    bool cancelled = false;
    {
      std::lock_guard lock(core_->mutex);
      core_->writing = false;
      cancelled = core_->cancelled;
    }
    // A write that was already on its way when the caller left can still succeed; the stream
    // ends here then, not at some later change that may never come.
    if (!ok || cancelled) {
      End(/*only_when_idle=*/false);
      return;
    }
    Core::Pump(core_);
  }

  // With a write pending, its completion ends the stream instead.
  void OnCancel() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->cancelled = true;
    }
    End(/*only_when_idle=*/true);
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
  // Logs the error line and finishes, once. The framework calls OnDone only after Finish, so
  // the reactor is alive here; Finish runs outside the lock.
  void End(bool only_when_idle) {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->finished || (only_when_idle && core_->writing)) return;
      core_->finished = true;
    }
    logger::Error(core_->error_line);
    this->Finish(grpc::Status::OK);
  }

  // Outlives the reactor while change callbacks still point at it.
  struct Core {
    Core(WatchReactor* owner, observer::Stream<T> changes, Convert convert_fn, std::string error)
        : reactor(owner),
          stream(std::move(changes)),
          convert(std::move(convert_fn)),
          error_line(std::move(error)) {}

    // Writes the next message when one is due and no write is pending; otherwise waits for the
    // next change.
    static void Pump(const std::shared_ptr<Core>& core) {
      std::unique_lock lock(core->mutex);
      if (core->finished || core->writing || core->cancelled || core->reactor == nullptr) return;
      while (core->stream.HasNext()) {
        auto message = core->convert(core->stream.Next());
        if (message) {
          core->pending = std::move(*message);
          core->writing = true;
          WatchReactor* reactor = core->reactor;
          lock.unlock();
          // Safe outside the lock: the reactor cannot be done while a write is pending.
          reactor->StartWrite(&core->pending);
          return;
        }
      }
      auto changes = core->stream.Changes();
      lock.unlock();
      changes->OnSet([weak = std::weak_ptr<Core>(core)] {
        if (auto alive = weak.lock()) Pump(alive);
      });
    }

    std::mutex mutex;
    WatchReactor* reactor;
    observer::Stream<T> stream;
    Convert convert;
    std::string error_line;
    Msg pending;
    bool writing = false;
    bool cancelled = false;
    bool finished = false;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace brim::service
