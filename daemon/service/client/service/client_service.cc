#include "daemon/service/client/service/client_service.h"

#include <string>
#include <utility>

#include "daemon/service/client/service/unary_guard.h"

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/logger/logger.h"
#include "daemon/service/state/state.h"

namespace brim::service {
namespace {

constexpr std::string_view kPrefix = "[client message][client]: ";

// With a spawner the handler can reply without waiting for the task; without one the task runs
// right here and the reply waits for it. The wrapper ignores the stop token because the hooks take
// none, so a stop request does not reach a running task through it.
void RunOnTask(const ClientServiceHooks& hooks, std::string name, std::function<void()> task) {
  if (!hooks.spawn) return task();
  (void)hooks.spawn(std::move(name), [task = std::move(task)](const std::stop_token&) { task(); });
}

::client::BasicResponse Basic(int code, std::string_view message) {
  ::client::BasicResponse response;
  response.set_code(code);
  response.set_message(std::string(message));
  return response;
}

}  // namespace

// `hooks_` is const once built, so concurrent calls can read it without a lock.
ClientService::ClientService(Diagnostics& records, ClientServiceHooks hooks)
    : records_(records), hooks_(std::move(hooks)) {}

bool ProcessWaiters::Start(int pid, const ClientServiceHooks& hooks) {
  if (!hooks.wait_for_process) return false;
  {
    std::lock_guard lock(shared_->mutex);
    // The waiter already running for this process ends the service when it ends.
    if (!shared_->pids.insert(pid).second) return false;
  }
  auto waiter = [shared = shared_, body = hooks.wait_for_process,
                 pid](const std::stop_token& stop) {
    body(pid, stop);
    // Back only when stopped first (or in tests): a later call may start a waiter again.
    std::lock_guard lock(shared->mutex);
    shared->pids.erase(pid);
  };
  if (!hooks.spawn) {
    waiter(std::stop_token{});
    return true;
  }
  if (!hooks.spawn("wait for client process", waiter)) {
    std::lock_guard lock(shared_->mutex);
    shared_->pids.erase(pid);
    return false;
  }
  return true;
}

::client::BasicResponse SetClientServiceOption(const ::client::ClientServiceOption& request,
                                               const ClientServiceHooks& hooks,
                                               ProcessWaiters& waiters) {
  logger::Info(kPrefix, "Set client service option");
  if (request.resourcedir().empty()) {
    logger::Error("Resource dir cannot be null");
    return Basic(502, "ResourceDir不能为空");
  }
  logger::Info("Resource dir: ", logger::EscapeOutside(request.resourcedir()));
  state::ResourceDir.Set(request.resourcedir());
  // InitWindowsNetAdapter, on a task of its own.
  if (hooks.init_adapter) RunOnTask(hooks, "init adapter", hooks.init_adapter);
  if (request.pid() != 0) {
    logger::Warn(kPrefix, "Client process pid is -> ", request.pid());
    // WaitForClientProcessByPid: connected through the hook when the monitor package is built.
    (void)waiters.Start(request.pid(), hooks);
  }
  return Basic(200, "设置ConfigPath成功");
}

::client::BasicResponse SetServerAddress(const ::client::ServerAddress& request) {
  logger::Info(kPrefix, "Set server address");
  // Both fields are checked before either is written, so a refused request leaves the earlier pair
  // in place: a valid host with port 0 gets 502 and the old host stays.
  if (request.server().empty()) {
    logger::Error(kPrefix, "Server address cannot be empty");
    return Basic(502, "服务器地址不能为空");
  }
  if (request.port() == 0) {
    logger::Error(kPrefix, "Server port cannot be empty");
    return Basic(502, "服务器端口不能为空");
  }
  state::ServerAddress.Set(request.server());
  state::ServerPort.Set(request.port());
  logger::Info(kPrefix, "Server address: ", logger::EscapeOutside(request.server()));
  logger::Info(kPrefix, "Server port: ", request.port());
  return Basic(200, "设置服务器地址成功");
}

::client::ServerAddress GetServerAddress() {
  // The browser flavour leaves out this log line; the reply is the same in both cases.
  if (!constant::IsBrowserFlavour()) logger::Info(kPrefix, "Get server address");
  ::client::ServerAddress response;
  response.set_server(state::ServerAddress.Get());
  response.set_port(state::ServerPort.Get());
  return response;
}

::client::PortalAddress GetPortalAddress() {
  if (!constant::IsBrowserFlavour()) logger::Info(kPrefix, "Get portal address");
  ::client::PortalAddress response;
  // Read-only from here: this service has no call that sets the portal address.
  response.set_address(state::PortalAddress.Get());
  return response;
}

::client::BasicResponse SetDebugMode(const ::client::DebugMode& request) {
  logger::Info(kPrefix, "Set Debug Mode: ", request.enable());
  state::DebugMode.Update(request.enable());
  return Basic(200, "设置Debug模式成功");
}

::client::DeviceInfo GetDeviceInfo() {
  logger::Info(kPrefix, "Get device info ");
  // One read of the cache feeds all the fields, so the reply cannot mix values from two refreshes.
  // Nothing is measured during the call.
  auto info = state::DeviceInfoCache.Get();
  ::client::DeviceInfo response;
  response.set_os(info.Os);
  response.set_deviceid(info.DeviceId);
  response.set_cpuusage(info.CpuUsage);
  response.set_cpuinfo(info.CpuInfo);
  response.set_memusage(info.MemUsage);
  return response;
}

::client::BrowserRelatedInfo GetBrowserRelatedInfo() {
  // The MAC address is looked up on each call, while OS and device id come from the cache and the
  // user fields from separate state values; the reply is not a snapshot of one moment.
  auto mac = machineid::GetMacAddress();
  auto info = state::DeviceInfoCache.Get();
  ::client::BrowserRelatedInfo response;
  response.set_os(info.Os);
  response.set_machine_id(info.DeviceId);
  response.set_virtual_ip(state::VpnClientIp.Get());
  response.set_user_name(state::UserName.Get());
  response.set_full_name(state::FullName.Get());
  response.set_host_name(state::HostName.Get());
  response.set_mac(mac);
  response.set_mobile(state::Mobile.Get());
  return response;
}

::client::ClientLockResp RequireLock() {
  // Nothing is acquired or remembered: each caller gets success, and there is nothing to release.
  logger::Info(kPrefix, "Require client instance lock -> success");
  ::client::ClientLockResp response;
  response.set_success(true);
  return response;
}

::client::BasicResponse ReportLogMsg(const ::client::LogMsg& request,
                                     const ClientServiceHooks& hooks) {
  // Checked first, so before login the message reaches neither the log nor the hook.
  if (state::LoginState.Value() != constant::UserLoginState::Login) {
    return Basic(502, "用户尚未登录，浏览器日志未报送");
  }
  // A type this build does not know has no name: its number is logged instead.
  std::string type_name = ::client::LogMsg::LogMsgType_Name(request.msgtype());
  if (type_name.empty()) type_name = std::to_string(request.msgtype());
  logger::Info(kPrefix, "Report Log Message, Type -> ", type_name, " , MessageType -> ", "\n",
               logger::EscapeOutside(request.message()));
  // ReportBrowserLog: connected through the hook when the management channel is built; its
  // outcome is not examined.
  if (hooks.report_browser_log) hooks.report_browser_log(request);
  // The hook runs inside the call, not through `spawn`, so a slow one delays this reply.
  return Basic(200, "上报消息成功");
}

grpc::Status ClientService::SetClientServiceOption(grpc::ServerContext* context,
                                                   const ::client::ClientServiceOption* request,
                                                   ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.ClientService/SetClientServiceOption", response,
                    [&] {
                      *response = service::SetClientServiceOption(*request, hooks_, waiters_);
                      return grpc::Status::OK;
                    });
}

grpc::Status ClientService::SetServerAddress(grpc::ServerContext* context,
                                             const ::client::ServerAddress* request,
                                             ::client::BasicResponse* response) {
  // The path is a hand-written literal: if the RPC is renamed in the proto, the compiler will not
  // point out that this text has to follow.
  return GuardUnary(records_, context, "/client.ClientService/SetServerAddress", response, [&] {
    *response = service::SetServerAddress(*request);
    return grpc::Status::OK;
  });
}

grpc::Status ClientService::GetServerAddress(grpc::ServerContext* context,
                                             const google::protobuf::Empty*,
                                             ::client::ServerAddress* response) {
  return GuardUnary(records_, context, "/client.ClientService/GetServerAddress", response, [&] {
    *response = service::GetServerAddress();
    return grpc::Status::OK;
  });
}

grpc::Status ClientService::GetPortalAddress(grpc::ServerContext* context,
                                             const google::protobuf::Empty*,
                                             ::client::PortalAddress* response) {
  return GuardUnary(records_, context, "/client.ClientService/GetPortalAddress", response, [&] {
    *response = service::GetPortalAddress();
    return grpc::Status::OK;
  });
}

grpc::Status ClientService::SetDebugMode(grpc::ServerContext* context,
                                         const ::client::DebugMode* request,
                                         ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.ClientService/SetDebugMode", response, [&] {
    *response = service::SetDebugMode(*request);
    return grpc::Status::OK;
  });
}

grpc::Status ClientService::GetDeviceInfo(grpc::ServerContext* context,
                                          const google::protobuf::Empty*,
                                          ::client::DeviceInfo* response) {
  return GuardUnary(records_, context, "/client.ClientService/GetDeviceInfo", response, [&] {
    *response = service::GetDeviceInfo();
    return grpc::Status::OK;
  });
}

grpc::Status ClientService::GetBrowserRelatedInfo(grpc::ServerContext* context,
                                                  const google::protobuf::Empty*,
                                                  ::client::BrowserRelatedInfo* response) {
  return GuardUnary(records_, context, "/client.ClientService/GetBrowserRelatedInfo", response,
                    [&] {
                      *response = service::GetBrowserRelatedInfo();
                      return grpc::Status::OK;
                    });
}

grpc::Status ClientService::RequireLock(grpc::ServerContext* context,
                                        const google::protobuf::Empty*,
                                        ::client::ClientLockResp* response) {
  return GuardUnary(records_, context, "/client.ClientService/RequireLock", response, [&] {
    *response = service::RequireLock();
    return grpc::Status::OK;
  });
}

grpc::Status ClientService::ReportLogMsg(grpc::ServerContext* context,
                                         const ::client::LogMsg* request,
                                         ::client::BasicResponse* response) {
  return GuardUnary(records_, context, "/client.ClientService/ReportLogMsg", response, [&] {
    *response = service::ReportLogMsg(*request, hooks_);
    return grpc::Status::OK;
  });
}

}  // namespace brim::service
