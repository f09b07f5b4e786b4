#include "daemon/service/client/service/baseline_service.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/baseline/custom_checkers.h"
#include "daemon/service/baseline/items.h"
#include "daemon/service/client/service/producer_reactor.h"
#include "daemon/service/client/service/unary_guard.h"
#include "daemon/service/state/state.h"

namespace brim::service {
namespace {

constexpr char kCheckPrefix[] = "[client][message][Baseline check]:";
constexpr char kNotFound[] = "没有找到此ID对应的基线规则";

::client::BaselineItemCheckResponse response(const ::client::BaselineItem& copy,
                                             ::client::BaselineCheckState state) {
  ::client::BaselineItemCheckResponse r;
  *r.mutable_baselineitem() = copy;
  r.set_state(state);
  return r;
}

// How a check or repair ends when the owner stops meanwhile: what it found out is not sent.
grpc::Status stopping(const char* what) {
  logger::Info(what, " ended: the service is stopping");
  return {grpc::StatusCode::UNAVAILABLE, "service stopping"};
}

// `checks` under the stop of the task that runs them.
baseline::CheckOptions underStop(baseline::CheckOptions checks, std::stop_token stop) {
  checks.stop = std::move(stop);
  return checks;
}

// Repairs entry `index` (a copy taken at the start of the call), checks it again and answers.
::client::BaselineItemCheckResponse repairAndCheck(size_t index, const model::Item& item,
                                                   const baseline::CheckOptions& checks) {
  ::client::BaselineItem copy = ToBaselineItem(item);
  // The repair's own outcome isn't looked at; the check that follows decides between Pass and
  // Failed. The answer keeps the item's other fields as they were before the repair.
  baseline::DoOneClickRepair(item, checks);
  model::Item checked = baseline::CheckListItem(index, item, checks);
  copy.set_result(checked.Result);
  if (checked.Result) {
    logger::Info("[", item.Name, "] -> Onclick Repair Success");
    return response(copy, ::client::Pass);
  }
  logger::Warn("[", item.Name, "] -> Onclick Repair Failed");
  return response(copy, ::client::Failed);
}

// Sends every later value of the item count until a send fails or the client leaves.
class CountWriter final : public grpc::ServerWriteReactor<::client::BaselineCount> {
 public:
  CountWriter() : shared_(std::make_shared<Shared>(this, state::BaselineItemCount.Observe())) {
    // Tells the caller that the observation has begun.
    StartSendInitialMetadata();
    Arm(shared_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      logger::Error(
          "[client message][baseline]: send baseline count to client to client error! stream "
          "watch return ");
      End();
      return;
    }
    Arm(shared_);
  }
  // The client left: end now rather than at the next change.
  void OnCancel() override { End(); }
  void OnDone() override {
    {
      // A signal callback on another thread may be using the owner. Taking the mutex waits for it
      // to end, and later callbacks see null and return. The lock is released before the delete,
      // which may destroy the mutex along with the last reference to Shared.
      std::lock_guard lock(shared_->mutex);
      shared_->owner = nullptr;
    }
    delete this;
  }

 private:
  // Kept apart from the reactor because a signal callback can still arrive after the reactor has
  // deleted itself; the callback then finds this state gone or its owner null. The mutex guards
  // the other members.
  struct Shared {
    Shared(CountWriter* o, observer::Stream<int> s) : owner(o), stream(std::move(s)) {}
    std::mutex mutex;
    CountWriter* owner;  // null once the call is over
    observer::Stream<int> stream;
    bool finished = false;
  };

  // Waits (without a thread) for the next value, then writes it.
  static void Arm(const std::shared_ptr<Shared>& shared) {
    std::shared_ptr<observer::Signal> changes;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->owner == nullptr || shared->finished) return;
      // The signal is fetched under the lock, but OnSet is called after its release: the callback
      // takes the same mutex, so one that ran at once would block forever.
      changes = shared->stream.Changes();
    }
    // A weak reference keeps a registration that never fires from holding the state of an ended
    // call.
    std::weak_ptr<Shared> weak = shared;
    changes->OnSet([weak] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mutex);
      // The call may have ended between arming and the signal, so the test made in Arm is
      // repeated.
      if (s->owner == nullptr || s->finished) return;
      int value = s->stream.Next();
      logger::Info("[client message][baseline]: send baseline count to client -> ", value);
      s->owner->message_.set_count(value);
      // Started under the lock so that End can't mark the call finished in between, as no write
      // may follow Finish. The message is a member because gRPC needs it unchanged until
      // OnWriteDone.
      s->owner->StartWrite(&s->owner->message_);
    });
  }

  void End() {
    {
      std::lock_guard lock(shared_->mutex);
      // A failed write and a cancellation can both lead here, but Finish may be called only once;
      // the flag lets the first caller through. Finish itself runs outside the lock because OnDone
      // takes the same mutex.
      if (shared_->finished) return;
      shared_->finished = true;
    }
    Finish(grpc::Status::OK);
  }

  std::shared_ptr<Shared> shared_;
  ::client::BaselineCount message_;
};

}  // namespace

::client::BaselineItem ToBaselineItem(const model::Item& item) {
  ::client::BaselineItem out;
  out.set_name(item.Name);
  out.set_description(item.Description);
  out.set_group(item.Group);
  out.set_subgroup(item.Subgroup);
  out.set_repair(static_cast<int32_t>(item.Repair));
  out.set_repair_link(item.RepairLink);
  out.set_result(item.Result);
  out.set_rule_id(item.RuleId);
  for (const auto& os : item.Os) out.add_os(os);
  for (const auto& p : item.Param) out.add_param(p);
  return out;
}

::client::BaselinePolicy GetBaselinePolicy() {
  logger::Warn(kCheckPrefix, "Get Baseline Policy.");
  ::client::BaselinePolicy policy;
  auto items = baseline::SnapshotItems();
  for (const auto& item : items) *policy.add_items() = ToBaselineItem(item);
  logger::Warn(kCheckPrefix, "Send ", items.size(), " baseline items to client");
  return policy;
}

grpc::ServerUnaryReactor* BaselineService::GetBaselinePolicy(grpc::CallbackServerContext* context,
                                                             const google::protobuf::Empty*,
                                                             ::client::BaselinePolicy* response) {
  return GuardUnaryReactor(records_, context, "/client.BaselineService/GetBaselinePolicy", response,
                           [response](const auto& finish) {
                             *response = service::GetBaselinePolicy();
                             finish(grpc::Status::OK);
                           });
}

BaselineService::BaselineService(Diagnostics& records, tasks::Spawner spawn, timing::Clock& clock,
                                 BaselineReport report, baseline::CheckOptions checks)
    : records_(records),
      spawn_(std::move(spawn)),
      clock_(clock),
      report_(std::move(report)),
      checks_(std::move(checks)) {}

grpc::ServerWriteReactor<::client::BaselineCount>* BaselineService::GetBaselineCountStream(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  logger::Info("[client message][user]: Read baseline count streaming.");
  // The reactor owns itself and is deleted in OnDone.
  return new CountWriter();
}

grpc::ServerWriteReactor<::client::BaselineItemCheckResponse>* BaselineService::StartBaselineCheck(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  logger::Info(kCheckPrefix, "Start Batch baseline check.");
  auto items = baseline::SnapshotItems();
  using Msg = ::client::BaselineItemCheckResponse;
  // An owner's task: its stop ends the run between items and the running script with it. The
  // caller leaving does not: the checks go on to the end and the report goes out.
  return new ProducerReactor<Msg>(
      [items, &clock = clock_, report = report_, checks = checks_](const auto& send,
                                                                   const std::stop_token& stop) {
        const baseline::CheckOptions options = underStop(checks, stop);
        for (size_t i = 0; i < items.size(); ++i) {
          if (stop.stop_requested()) return stopping("Batch baseline check");
          ::client::BaselineItem copy = ToBaselineItem(items[i]);
          if (!send(response(copy, ::client::Checking))) {
            logger::Error(
                "[client message][network]: send baseline check state to client error! stream "
                "watch return ");
          }
          if (!clock.Sleep(std::chrono::seconds(1), stop)) return stopping("Batch baseline check");
          model::Item checked = baseline::CheckListItem(i, items[i], options);
          if (stop.stop_requested()) return stopping("Batch baseline check");
          copy.set_result(checked.Result);
          if (!send(response(copy, checked.Result ? ::client::Pass : ::client::Failed))) {
            logger::Error(
                "[client message][network]: send baseline check state to client error! stream "
                "watch return ");
          }
        }
        if (report) report();
        return grpc::Status::OK;
      },
      spawn_, "baseline check");
}

grpc::ServerWriteReactor<::client::BaselineItemCheckResponse>* BaselineService::RepairBaseline(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  logger::Info("[client][message][RepairBaseline]:", "Start Repair mutiple baseline items");
  auto items = baseline::SnapshotItems();
  using Msg = ::client::BaselineItemCheckResponse;
  return new ProducerReactor<Msg>(
      [items, checks = checks_](const auto& send, const std::stop_token& stop) {
        const baseline::CheckOptions options = underStop(checks, stop);
        for (size_t i = 0; i < items.size(); ++i) {
          if (items[i].Result || items[i].Repair == 0) continue;
          if (stop.stop_requested()) return stopping("Baseline repair");
          auto answer = repairAndCheck(i, items[i], options);
          if (stop.stop_requested()) return stopping("Baseline repair");
          (void)send(answer);
        }
        return grpc::Status::OK;
      },
      spawn_, "baseline repair");
}

grpc::ServerUnaryReactor* BaselineService::RepairSingleBaselineItem(
    grpc::CallbackServerContext* context, const ::client::BaselineItemRepairRequest* request,
    ::client::BaselineItemCheckResponse* response) {
  return GuardUnaryReactor(
      records_, context, "/client.BaselineService/RepairSingleBaselineItem",
      [this, request, response](auto finish) {
        logger::Info("[client][message][RepairSingleBaseline]:",
                     "Start Repair single baseline items");
        auto items = baseline::SnapshotItems();
        std::optional<size_t> found;
        for (size_t i = 0; i < items.size(); ++i) {
          if (items[i].RuleId == request->rule_id()) found = i;  // the last one wins
        }
        if (!found) return finish(grpc::Status(grpc::StatusCode::UNKNOWN, kNotFound));
        model::Item item = items[*found];
        size_t index = *found;
        auto repair = [finish, response, index, item,
                       checks = checks_](const std::stop_token& stop) {
          auto answer = repairAndCheck(index, item, underStop(checks, stop));
          if (stop.stop_requested()) return finish(stopping("Single baseline repair"));
          *response = std::move(answer);
          finish(grpc::Status::OK);
        };
        if (!spawn_ || !spawn_("baseline repair", repair)) {
          finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "service stopping"));
        }
      });
}

}  // namespace brim::service
