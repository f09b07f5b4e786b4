// The service core: the one owner of everything the service runs. Built in main, it runs the
// start-up table's tasks and jobs and the servers; one stop request reaches every task, and the
// stop joins them, so nothing is left running behind it.
#pragma once

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/service/client/grpc_server.h"
#include "daemon/service/scheduler/scheduler.h"

namespace brim::client {

// How long a stop waits for the tasks before the process ends without them.
inline constexpr std::chrono::seconds kStopDeadline{20};
// How often the allocator gives its free pages back to the system.
inline constexpr std::chrono::seconds kMemoryReleaseInterval{30};

class ServiceCore {
 public:
  struct Options {
    // The start-up table's tasks and jobs.
    bool start_up_table = true;
    // The diagnostics listener and the control API server, as serveGRPC starts them.
    bool serve = true;
  };

  ServiceCore();
  explicit ServiceCore(Options options);
  // Stops (if not done yet) and joins.
  ~ServiceCore();
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // The management channel, then StartClientService (the start-up table), then the servers.
  // Returns once they run; refused after a stop request. An unusable CA or a port that cannot be
  // bound ends the process.
  void Start();

  // The one stop request (service manager's stop, SIGTERM): every task's stop token is set and
  // nothing new starts. Any thread, any number of times.
  void RequestStop();
  bool StopRequested() const;
  // The token every task gets; for work that runs on a task but is not handed it (the jobs).
  std::stop_token StopToken() const;

  // Requests stop, shuts the control API and diagnostics down, stops the jobs, waits up to
  // `deadline` for the tasks, then ends the management channel (started by Start) and the local
  // resolver. Returns
  // the names of tasks still running at the deadline (logged; empty when all ended). Once.
  std::vector<std::string> Stop(std::chrono::milliseconds deadline = kStopDeadline);

  // Starts tasks owned by this core.
  tasks::Spawner Spawner();
  scheduler::Scheduler& Jobs();

  // The control API's port; 0 when not serving.
  int ControlPort() const;
  // Tasks running now (diagnostics, tests).
  std::size_t RunningTasks() const;

 private:
  const Options options_;
  tasks::TaskGroup tasks_;
  scheduler::Scheduler jobs_;
  mutable std::mutex mutex_;
  // The control API's calls and events, for the diagnostics pages; outlives the servers.
  service::Diagnostics records_;
  Serving serving_;
  bool started_ = false;
  bool channel_started_ = false;  // StartChannel succeeded: Stop shuts it down
  bool stopped_ = false;
};

}  // namespace brim::client
