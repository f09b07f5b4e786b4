// Starts, watches and stops the tunnel executable, and keeps VpnState true to what it reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/service/state/state.h"
#include "daemon/service/wintun/adapter.h"
#include "platform/host.h"

namespace brim::tunnel {

inline constexpr std::string_view kTunnelImage = "OvBrimVPNService.exe";

// What the supervision does to the rest of the system; Defaults() is the real one.
struct SupervisorHooks {
  std::function<bool()> tunnel_process_running;  // is an executable of the image name running?
  std::function<void()> kill_tunnel_process;     // ends every executable of the image name
  std::function<void()> delete_adapter;
  std::function<void()> create_adapter;
  std::function<std::string()> prepare_config;  // writes the configuration file, gives its path
  std::function<std::string()> config_text;     // the configuration text (connection log head)
  std::function<std::string()> connection_log_path;
  std::function<std::string()> cli_path;  // the tunnel executable
  // The real ones, on `adapter` (which must outlive the supervision).
  static SupervisorHooks Defaults(wintun::Adapter& adapter);
};

// The per-line decisions of the output reader, apart from the process that feeds it.
class OutputReader {
 public:
  // `on_reconnecting` is told of a lost connection (a new connect time-out is due); it runs
  // while the supervision holds its run lock, so it must not wait. `log_path` is the connection
  // log.
  OutputReader(std::function<void()> on_reconnecting, std::string log_path);

  // Handles one line (without its line end); false when the reader is to end at once.
  bool OnLine(std::string_view line);
  // The output ended (the process exited or the pipe broke) with this error text.
  void OnEnd(std::string_view error);

 private:
  std::function<void()> on_reconnecting_;
  std::string log_path_;
};

// Owned by the service core; the control API, the watchers and the management channel reach it
// through the references the core hands them.
class Supervisor {
 public:
  // `host` is copied (its backends outlive the supervision); every fixed wait and the connect
  // time-outs go through `clock`; the output readers are tasks started through `spawn`.
  Supervisor(const platform::Host& host, timing::Clock& clock, tasks::Spawner spawn,
             SupervisorHooks hooks);
  ~Supervisor();  // kills a running executable and waits for its output readers to end
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void StartTunnel();
  void StopTunnel();
  void StopTunnelProcess() const;
  // The service's stop: every later StartTunnel is refused, one in flight gives up before it
  // makes the adapter or launches (and is waited for), then the executable is ended and the
  // adapter deleted.
  void StopForGood();
  bool StoppingForGood() const { return stopping_.load(); }
  bool tunnelProcessRunning() const;
  // `known_running`: a listing made under the operation lock with nothing ended since; no
  // executable can have started after it (only a start launches one, under that lock), so it is
  // used instead of listing the processes again.
  void syncTunnelState(std::optional<bool> known_running = std::nullopt);

  // Output readers still running; for tests that wait for quiet.
  std::size_t RunningTasks() const;

 private:
  struct Launch;
  // False when the stop came first and nothing was launched.
  bool launchTunnelProcess();
  // Under current_run_: whether a start gives up for the stop (it logs so, and takes back the
  // Connecting it set, since no run follows).
  bool giveUpForStop(bool said_connecting) const;
  void readOutput(const std::shared_ptr<Launch>& launch);
  // Arms the launch's connect time-out, superseding the one before.
  Status startTimeout(const std::shared_ptr<Launch>& launch);
  // A reconnection whose time-out cannot be armed is ended like one that timed out.
  void failUnwatched(const std::shared_ptr<Launch>& launch, const std::string& why);
  void waitForConnectTimeout(const std::shared_ptr<Launch>& launch, std::uint64_t generation);
  static void cancelTimeout(Launch& launch);
  // Starts the launch's output reader; false when the spawner refused it.
  bool spawnReader(const std::shared_ptr<Launch>& launch);

  const platform::Host host_;
  timing::Clock& clock_;
  const tasks::Spawner spawn_;
  SupervisorHooks hooks_;
  std::mutex operation_;               // the tunnel operation lock: StartTunnel only tries it
  std::atomic<bool> stopping_{false};  // set once by StopForGood, under current_run_
  std::stop_source stop_;              // ends the leftover pause of a start in flight

  // Held while a run is superseded and the new run's state set, and while a run checks that it is
  // still current and changes the state: an older run can then never act on a newer one's state
  // between its check and its change.
  std::mutex current_run_;

  mutable std::mutex tasks_mutex_;
  std::condition_variable reader_ended_;
  std::size_t readers_ = 0;                      // readers started and not yet ended
  std::shared_ptr<Launch> current_;              // the newest launch; older ones no longer act
  std::vector<std::weak_ptr<Launch>> launches_;  // those whose reader may still run
};

// The connection log's head at a launch: the time line, then the configuration without the
// content of its key, tls-auth and tls-crypt blocks.
std::string ConnectionLogHead(const std::string& local_time, const std::string& config_text);

// The gateway's virtual IP in an "EVENT: CONNECTED" line: the first dotted quad after "gw",
// empty when there is none; nullopt when the line does not split at "gw" into exactly two.
std::optional<std::string> GatewayVirtualIp(std::string_view line);

}  // namespace brim::tunnel
