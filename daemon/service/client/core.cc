#include "daemon/service/client/core.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/client/heap_profile.h"
#include "daemon/service/client/start.h"
#include "daemon/service/dns/local_dns.h"
#include "platform/host.h"

namespace brim::client {

namespace {

constexpr std::chrono::milliseconds kStopStepFloor{50};

// The steering starts and stops the local resolver (Windows 7).
tunnel::DnsSteeringDeps SteeringDeps(dns::Resolver& resolver) {
  tunnel::DnsSteeringDeps deps;
  deps.startup_local_dns = [&resolver] { return resolver.StartupLocalDNS(); };
  deps.stop_local_dns = [&resolver] { resolver.StopLocalDNS(); };
  return deps;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

}  // namespace

ServiceCore::ServiceCore() : ServiceCore(Options{}) {}

ServiceCore::ServiceCore(Options options)
    : options_(std::move(options)),
      adapter_(platform::Current()),
      // Tasks are started only once the core is built; the spawner only names where they go.
      resolver_([this](std::string name,
                       tasks::Task task) { return tasks_.Start(std::move(name), std::move(task)); },
                dns::ResolverOptions::Defaults()),
      steering_(platform::Current(), timing::RealClock(), SteeringDeps(resolver_)),
      supervisor_(
          platform::Current(), timing::RealClock(),
          [this](std::string name, tasks::Task task) {
            return tasks_.Start(std::move(name), std::move(task));
          },
          tunnel::SupervisorHooks::Defaults(adapter_)),
      // A job's run is one of the core's tasks, so a stop waits for it too.
      jobs_(scheduler::Scheduler::Options{
          .now = {},
          .spawn = [this](std::function<void()> run) { (void)tasks_.Start("job", std::move(run)); },
          .tick = std::chrono::seconds(1)}),
      channel_(timing::RealClock()),
      messages_(channel_, MgmMessageHooks(tasks_.AsSpawner(), supervisor_, baseline_)),
      error_tap_([this](logger::Subsystem subsystem, std::string_view text) {
        records_.Errors().Record(subsystem, text, std::chrono::system_clock::now());
      }) {}

ServiceCore::~ServiceCore() { (void)Stop(); }

void ServiceCore::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_ || tasks_.StopRequested()) return;
    started_ = true;
  }
  // The channel is this core's from here to Stop, whatever else is started.
  if (auto channel = channel_.Start(MgmChannelEnvironment(*this)); channel.ok()) {
    std::lock_guard lock(mutex_);
    channel_started_ = true;
  }
  // The allocator keeps what a burst of large requests freed; give it back now and then.
  jobs_.Every(kMemoryReleaseInterval, ReleaseFreeMemory);
  if (options_.start_up_table) StartClientService(*this);
  if (!options_.serve) return;
  auto spawn = Spawner();
  Serving serving =
      serveGRPC(spawn, tasks_.Token(),
                options_.client_hooks ? options_.client_hooks(spawn) : ClientHooks(*this),
                ControlSessionHooks(channel_, messages_, curl_), records_,
                {.resolver = &resolver_, .supervisor = &supervisor_, .baseline = &baseline_});
  std::lock_guard lock(mutex_);
  // A stop that came while the servers started has missed them: they end here, with `serving`.
  if (stopped_) return;
  serving_ = std::move(serving);
  // Start-up has finished and the control API serves, unless the stop came first.
  if (!stop_requested_) records_.SetReady();
}

void ServiceCore::RequestStop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
    records_.SetNotReady("stopping");
  }
  tasks_.RequestStop();
}

bool ServiceCore::StopRequested() const { return tasks_.StopRequested(); }

std::stop_token ServiceCore::StopToken() const { return tasks_.Token(); }

std::vector<std::string> ServiceCore::Stop(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Every step gets what is left of the deadline, and a moment at least, so one that overran
  // does not leave the next without a chance.
  const auto left = [until] {
    return std::max(kStopStepFloor, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now()));
  };
  Serving serving;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return {};
    stopped_ = true;
    serving = std::move(serving_);
  }
  RequestStop();
  // Calls in progress are cancelled (stream tasks see it), then nothing new arrives. A handler
  // still waiting on a peer at the deadline is left to its server, which is kept until the core
  // is destroyed.
  if (serving.server && !serving.server->ShutdownBy(std::chrono::steady_clock::now() + left())) {
    logger::Warn("Control API calls still running at stop: left behind");
    std::lock_guard lock(mutex_);
    abandoned_server_ = std::move(serving.server);
  }
  serving.server.reset();
  serving.diagnostics.reset();
  jobs_.Stop();
  auto lingering = tasks_.Join(left());
  if (!lingering.empty()) logger::Warn("Tasks still running at stop: ", JoinNames(lingering));
  // Only now: the tasks above use the channel and the resolver until they end.
  bool channel_started = false;
  {
    std::lock_guard lock(mutex_);
    channel_started = std::exchange(channel_started_, false);
  }
  // The messages hold nothing running of their own (their first check is one of the tasks).
  if (channel_started) channel_.Shutdown(left());
  // The engines, in the reverse order of their making (the others have nothing to end).
  resolver_.Shutdown();
  return lingering;
}

bool ServiceCore::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

tasks::Spawner ServiceCore::Spawner() { return tasks_.AsSpawner(); }

scheduler::Scheduler& ServiceCore::Jobs() { return jobs_; }

session::Channel& ServiceCore::MgmChannel() { return channel_; }

session::Messages& ServiceCore::MgmMessages() { return messages_; }

int ServiceCore::DiagnosticsPort() const {
  std::lock_guard lock(mutex_);
  return serving_.diagnostics ? serving_.diagnostics->Port() : 0;
}

int ServiceCore::ControlPort() const {
  std::lock_guard lock(mutex_);
  return serving_.server ? serving_.server->Port() : 0;
}

std::size_t ServiceCore::RunningTasks() const { return tasks_.Running(); }

void ServiceCore::KeepInstanceLock(std::unique_ptr<platform::InstanceLock> lock) {
  std::lock_guard guard(mutex_);
  instance_lock_ = std::move(lock);
}

}  // namespace brim::client
