// client.BaselineService: the baseline policy, the full check, repairs and the item count stream.
// Checks and repairs run on a task of the owner's per call and write to the stream as they go,
// so no RPC thread waits for a script; the count stream waits on the property's signal, not on a
// thread.
#pragma once

#include <functional>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/model/model.h"
#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/baseline/engine.h"
#include "daemon/service/client/service/call_records.h"

namespace brim::service {

// Field-by-field copy of an item for the UI.
::client::BaselineItem ToBaselineItem(const model::Item& item);

// The policy as it stands: one copy per item, in list order.
::client::BaselinePolicy GetBaselinePolicy();

// What follows a full check: the report of the results to the gateway.
using BaselineReport = std::function<void()>;

class BaselineService final : public ::client::BaselineService::CallbackService {
 public:
  // Checks and repairs run as tasks started through `spawn`, under the stop token those tasks
  // get: when it is requested a run ends between items, its running script's process tree is
  // ended, and the call ends with UNAVAILABLE. The full check's 1 s pause per item waits on
  // `clock`, which must outlive the calls; `report` follows every full check that ran to its
  // end. Checks and repairs match OS tokens and limit scripts as `checks` say (by default: this
  // device, the configured limit) and against the rules they name (by default none: give the
  // owner's engine's options). `records` must outlive the service.
  BaselineService(Diagnostics& records, tasks::Spawner spawn,
                  timing::Clock& clock = timing::RealClock(), BaselineReport report = {},
                  baseline::CheckOptions checks = {});

  grpc::ServerUnaryReactor* GetBaselinePolicy(grpc::CallbackServerContext* context,
                                              const google::protobuf::Empty* request,
                                              ::client::BaselinePolicy* response) override;
  grpc::ServerWriteReactor<::client::BaselineCount>* GetBaselineCountStream(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerWriteReactor<::client::BaselineItemCheckResponse>* StartBaselineCheck(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerWriteReactor<::client::BaselineItemCheckResponse>* RepairBaseline(
      grpc::CallbackServerContext* context, const google::protobuf::Empty* request) override;
  grpc::ServerUnaryReactor* RepairSingleBaselineItem(
      grpc::CallbackServerContext* context, const ::client::BaselineItemRepairRequest* request,
      ::client::BaselineItemCheckResponse* response) override;

 private:
  Diagnostics& records_;
  const tasks::Spawner spawn_;
  timing::Clock& clock_;
  const BaselineReport report_;
  const baseline::CheckOptions checks_;
};

}  // namespace brim::service
