// client.ClientService: configuration handed over by the UI, device and browser-related
// information, the instance lock and browser log records.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/client/service/call_records.h"

namespace brim::service {

// Tasks the handlers start in other packages, given by the service core. The first two are
// started through `spawn` on tasks of their own (inline when it is empty); an empty function
// means that package is not part of this build.
struct ClientServiceHooks {
  std::function<void()> init_adapter;  // InitWindowsNetAdapter
  // WaitForClientProcessByPid; returns early only when `stop` is requested.
  std::function<void(int pid, const std::stop_token& stop)> wait_for_process;
  std::function<void(const ::client::LogMsg&)> report_browser_log;  // ReportBrowserLog
  tasks::Spawner spawn;
};

// The UI process waiters of one service: one per distinct process id, however often the UI hands
// the same id over.
class ProcessWaiters {
 public:
  // Starts `hooks.wait_for_process` for `pid` on a task of its own unless a waiter for `pid`
  // runs already; true when this call started one.
  bool Start(int pid, const ClientServiceHooks& hooks);

 private:
  // Shared with the waiters, which leave it when they return.
  struct Shared {
    std::mutex mutex;
    std::set<int> pids;
  };
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Handlers, free of the RPC framework so they can be tested with tables.
::client::BasicResponse SetClientServiceOption(const ::client::ClientServiceOption& request,
                                               const ClientServiceHooks& hooks,
                                               ProcessWaiters& waiters);
::client::BasicResponse SetServerAddress(const ::client::ServerAddress& request);
::client::ServerAddress GetServerAddress();
::client::PortalAddress GetPortalAddress();
::client::BasicResponse SetDebugMode(const ::client::DebugMode& request);
::client::DeviceInfo GetDeviceInfo();
::client::BrowserRelatedInfo GetBrowserRelatedInfo();
::client::ClientLockResp RequireLock();
::client::BasicResponse ReportLogMsg(const ::client::LogMsg& request,
                                     const ClientServiceHooks& hooks);

class ClientService final : public ::client::ClientService::Service {
 public:
  // `records` must outlive the service.
  ClientService(Diagnostics& records, ClientServiceHooks hooks);

  grpc::Status SetClientServiceOption(grpc::ServerContext* context,
                                      const ::client::ClientServiceOption* request,
                                      ::client::BasicResponse* response) override;
  grpc::Status SetServerAddress(grpc::ServerContext* context,
                                const ::client::ServerAddress* request,
                                ::client::BasicResponse* response) override;
  grpc::Status GetServerAddress(grpc::ServerContext* context,
                                const google::protobuf::Empty* request,
                                ::client::ServerAddress* response) override;
  grpc::Status GetPortalAddress(grpc::ServerContext* context,
                                const google::protobuf::Empty* request,
                                ::client::PortalAddress* response) override;
  grpc::Status SetDebugMode(grpc::ServerContext* context, const ::client::DebugMode* request,
                            ::client::BasicResponse* response) override;
  grpc::Status GetDeviceInfo(grpc::ServerContext* context, const google::protobuf::Empty* request,
                             ::client::DeviceInfo* response) override;
  grpc::Status GetBrowserRelatedInfo(grpc::ServerContext* context,
                                     const google::protobuf::Empty* request,
                                     ::client::BrowserRelatedInfo* response) override;
  grpc::Status RequireLock(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           ::client::ClientLockResp* response) override;
  grpc::Status ReportLogMsg(grpc::ServerContext* context, const ::client::LogMsg* request,
                            ::client::BasicResponse* response) override;

 private:
  Diagnostics& records_;
  const ClientServiceHooks hooks_;
  ProcessWaiters waiters_;
};

}  // namespace brim::service
