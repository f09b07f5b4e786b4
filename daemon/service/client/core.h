// The service core: the one owner of everything the service runs. Built in main, it runs the
// start-up table's tasks and jobs and the servers; one stop request reaches every task, and the
// stop joins them, so nothing is left running behind it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/logger/logger.h"
#include "daemon/service/baseline/engine.h"
#include "daemon/service/client/grpc_server.h"
#include "daemon/service/dns/local_dns.h"
#include "daemon/service/scheduler/scheduler.h"
#include "daemon/service/session/channel.h"
#include "daemon/service/session/messages.h"
#include "daemon/service/tunnel/dns_steering.h"
#include "daemon/service/tunnel/supervisor.h"
#include "daemon/service/wintun/adapter.h"
#include "platform/curl_library.h"
#include "platform/instance_lock.h"

namespace brim::client {

// The process ends within this time of the stop request, whatever its peers do.
inline constexpr std::chrono::milliseconds kStopBudget{5000};
// Of that, the orderly stop's share (the tunnel's stop, then the core's Stop): what it has not
// ended by then is left behind. The rest is the margin of the last resort that ends the process.
inline constexpr std::chrono::milliseconds kOrderlyStopBudget{4000};
// How often the allocator gives its free pages back to the system.
inline constexpr std::chrono::seconds kMemoryReleaseInterval{30};

class ServiceCore {
 public:
  struct Options {
    // The start-up table's tasks and jobs.
    bool start_up_table = true;
    // The diagnostics listener and the control API server, as serveGRPC starts them.
    bool serve = true;
    // What ClientService's handlers call in other packages; empty: ClientHooks (tests give
    // their own).
    std::function<service::ClientServiceHooks(const tasks::Spawner&)> client_hooks;
  };

  ServiceCore();
  explicit ServiceCore(Options options);
  // Stops (if not done yet) and joins.
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // The management channel's engine, then StartClientService (the start-up table), then the
  // servers.
  // Returns once they run; refused after a stop request. An unusable CA or a port that cannot be
  // bound ends the process.
  void Start();

  // The one stop request (service manager's stop, SIGTERM): every task's stop token is set and
  // nothing new starts. Any thread, any number of times.
  void RequestStop();
  bool StopRequested() const;
  // The token every task gets; for work that runs on a task but is not handed it (the jobs).
  std::stop_token StopToken() const;

  // Requests stop, shuts the control API and diagnostics down, stops the jobs, waits for the
  // tasks, then ends the management channel (started by Start) and the local resolver, all
  // within `deadline`: control API calls and tasks still running then are left behind (the
  // process ends next). Returns the names of those tasks (logged; empty when all ended). Once.
  std::vector<std::string> Stop(std::chrono::milliseconds deadline = kOrderlyStopBudget);
  // Stop has run (or is running).
  bool Stopped() const;

  // Starts tasks owned by this core.
  tasks::Spawner Spawner();
  scheduler::Scheduler& Jobs();
  // The management channel and its messages, which the start table and the control API use.
  session::Channel& MgmChannel();
  session::Messages& MgmMessages();

  // The engines this core owns, for the hooks that call them.
  wintun::Adapter& Adapter() { return adapter_; }
  dns::Resolver& Resolver() { return resolver_; }
  tunnel::DnsSteering& Steering() { return steering_; }
  tunnel::Supervisor& Tunnel() { return supervisor_; }
  baseline::Engine& Baseline() { return baseline_; }
  // The portal calls' and the web probe's HTTP library, loaded on their first call.
  platform::CurlLibrary& Curl() { return curl_; }

  // The control API's port; 0 when not serving.
  int ControlPort() const;
  // The diagnostics listener's port; 0 when it does not run.
  int DiagnosticsPort() const;
  // Tasks running now (diagnostics, tests).
  std::size_t RunningTasks() const;

  // Keeps the host's single-instance lock until the core ends (in the service: the process).
  void KeepInstanceLock(std::unique_ptr<platform::InstanceLock> lock);

 private:
  const Options options_;
  // Under mutex_; let go last, once every task has ended.
  std::unique_ptr<platform::InstanceLock> instance_lock_;
  platform::CurlLibrary curl_;
  // The engines, made in this order before anything that starts tasks, and so ended in the
  // reverse order after them: a task let go at the stop still finds them.
  wintun::Adapter adapter_;
  dns::Resolver resolver_;
  tunnel::DnsSteering steering_;
  tunnel::Supervisor supervisor_;
  baseline::Engine baseline_;
  tasks::TaskGroup tasks_;
  scheduler::Scheduler jobs_;
  // Created in this order and stopped in the reverse one: the messages use the channel, whose
  // frames go to the messages.
  session::Channel channel_;
  session::Messages messages_;
  mutable std::mutex mutex_;
  // The control API's calls and events, for the diagnostics pages; outlives the servers.
  service::Diagnostics records_;
  // Feeds records_'s last errors from every ErrorIn entry while this core lives; declared after
  // records_ so it is detached before they go.
  logger::ErrorTap error_tap_;
  Serving serving_;
  // A server whose handlers outlived the stop's deadline: it ends them on its own and is
  // destroyed first, before what they use.
  std::unique_ptr<RunningServer> abandoned_server_;
  bool started_ = false;
  bool channel_started_ = false;  // the channel started: Stop shuts it down
  bool stopped_ = false;
  bool stop_requested_ = false;  // /healthz says "stopping" from here on
};

}  // namespace brim::client
