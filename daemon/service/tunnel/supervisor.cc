#include "daemon/service/tunnel/supervisor.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <regex>
#include <utility>

#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/tunnel/ovpn_config.h"
#include "daemon/service/wintun/adapter.h"
#include "platform/calendar_time.h"
#include "platform/files.h"
#include "platform/host.h"

namespace brim::tunnel {

namespace {

using constant::ConnectionState;
using namespace std::chrono_literals;

// The last of the 60 one-second checks comes 59 seconds after the first, which is made at once;
// the earlier checks only end the wait early, which the time-out's generation does instead.
constexpr int kConnectChecks = 60;
constexpr std::chrono::milliseconds kCheckInterval = 1s;
constexpr std::chrono::milliseconds kConnectTimeOut = (kConnectChecks - 1) * kCheckInterval;
constexpr std::chrono::milliseconds kLeftoverPause = 2s;
constexpr std::string_view kConnectPrefix = "[openvpn connect]:";

bool IsUnderWay(ConnectionState state) {
  return state == ConnectionState::Connecting || state == ConnectionState::Connected ||
         state == ConnectionState::Reconnecting || state == ConnectionState::Reconnected;
}

// StartTunnel's sync uses these states in two ways: a process running in one of them is a
// leftover, and a state already among them is not overwritten.
bool IsEndState(ConnectionState state) {
  return state == ConnectionState::Disconnected || state == ConnectionState::Failed;
}

// A four-digit year gives 19 characters, which fit the 32 bytes together with the closing NUL.
std::string LocalTimeText() {
  const std::tm tm = platform::LocalTime(std::time(nullptr));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Appends to the connection log without creating it: it exists only after a launch in debug
// mode wrote its head.
void AppendConnectionLog(const std::string& path, std::string_view text) {
  // A failed check and a missing file end the same way, with the text dropped; just the logged
  // reason differs.
  auto exists = platform::PathExists(path);
  if (!exists.ok() || !exists.value()) {
    logger::Error("Open file error: ", exists.ok() ? "file does not exist" : exists.message(),
                  "  path:", path);
    return;
  }
  auto file = platform::OpenPrivateFile(path, platform::PrivateOpen::kAppend);
  if (!file.ok()) {
    logger::Error("Open file error: ", file.message(), "  path:", path);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), file.value());
  std::fclose(file.value());
}

// The file is truncated, so each launch in debug mode starts the log afresh.
void WriteConnectionLogHead(const std::string& path, const std::string& head) {
  // The head holds certificates: the file is owner-only like the configuration.
  auto file = platform::OpenPrivateFile(path, platform::PrivateOpen::kTruncate);
  if (!file.ok()) {
    logger::Error("Open file error: ", file.message(), "  path:", path);
    return;
  }
  std::fwrite(head.data(), 1, head.size(), file.value());
  std::fclose(file.value());
}

// Works on a copy of the list. Two remotes come out as "[{a 1194 udp} {b 443 tcp}]", an empty list
// as "[]".
std::string RemotesText() {
  const auto remotes = state::OvpnConfig.Get().Remotes;
  std::string text = "[";
  for (size_t i = 0; i < remotes.size(); ++i) {
    if (i > 0) text += ' ';
    text += "{" + remotes[i].Host + " " + std::to_string(remotes[i].Port) + " " + remotes[i].Proto +
            "}";
  }
  text += "]";
  return text;
}

}  // namespace

std::string ConnectionLogHead(const std::string& local_time, const std::string& config_text) {
  return "\n\n======== Openvpn Connection logs: " + local_time + " ========\n\n" +
         "\n\n[openvpn Config]:\n" + ConfigTextWithoutKeyMaterial(config_text) +
         "\n\n[connection logs]:\n";
}

// Gives three different answers. No value means "gw" is missing or occurs twice, and the caller
// keeps the address it has; an empty string means "gw" occurs once without an address after it,
// and the caller stores that empty text; otherwise the first dotted address after "gw" is
// returned.
std::optional<std::string> GatewayVirtualIp(std::string_view line) {
  const size_t first = line.find("gw");
  if (first == std::string_view::npos) return std::nullopt;
  if (line.find("gw", first + 2) != std::string_view::npos) return std::nullopt;
  static const std::regex kDottedQuad(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)");
  // Cutting off what precedes "gw" keeps an earlier address in the line from being picked. The
  // match refers into this string, so it has to stay alive until match.str() has copied the
  // result.
  const std::string rest(line.substr(first + 2));
  std::smatch match;
  if (std::regex_search(rest, match, kDottedQuad)) return match.str();
  return std::string();
}

SupervisorHooks SupervisorHooks::Defaults(wintun::Adapter& adapter) {
  SupervisorHooks hooks;
  hooks.tunnel_process_running = [] {
    auto running = utils::IsProcessExist(kTunnelImage);
    return running.ok() && running.value();
  };
  hooks.kill_tunnel_process = [] { utils::KillProcess(kTunnelImage); };
  hooks.delete_adapter = [&adapter] { adapter.DeleteBrimTun(); };
  hooks.create_adapter = [&adapter] { adapter.CreateBrimTun(); };
  hooks.prepare_config = [] { return prepareOvpnConfig(); };
  hooks.config_text = [] {
    model::Ovpn config = state::OvpnConfig.Get();
    return ExportOvpnConfig(config);
  };
  hooks.connection_log_path = [] { return OvpnConnectionLogPath(); };
  hooks.cli_path = [] {
    return utils::JoinPath(utils::JoinPath(state::ResourceDir.Get(), "cli"), kTunnelImage);
  };
  return hooks;
}

// The callback may be empty: OnLine tests it before calling, and a failed start passes none.
OutputReader::OutputReader(std::function<void()> on_reconnecting, std::string log_path)
    : on_reconnecting_(std::move(on_reconnecting)), log_path_(std::move(log_path)) {}

bool OutputReader::OnLine(std::string_view line) {
  if (state::DebugMode.Value()) {
    std::string entry(kConnectPrefix);
    entry.append(line);
    entry.push_back('\n');
    AppendConnectionLog(log_path_, entry);
  }
  const std::string text = logger::EscapeOutside(line);
  if (line.find("Open TAP device ") != std::string_view::npos) {
    // The fourth blank-separated piece names the device; a shorter line names none.
    size_t start = 0;
    std::string_view piece;
    bool found = false;
    for (int index = 0; index < 4; ++index) {
      const size_t blank = line.find(' ', start);
      if (index == 3) {
        piece = line.substr(start, blank == std::string_view::npos ? blank : blank - start);
        found = true;
        break;
      }
      if (blank == std::string_view::npos) break;
      start = blank + 1;
    }
    if (found) {
      while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
      while (!piece.empty() && piece.front() == '\n') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
      const std::string name(piece);
      state::TunnelDeviceName.Set(name);
      logger::Info("[openvpn connect]: device name: " + logger::EscapeOutside(name));
    }
  }
  if (line.find("EVENT: DISCONNECTED") != std::string_view::npos) {
    logger::Info(std::string(kConnectPrefix) + text);
    state::VpnState.Update(ConnectionState::Disconnected);
  }
  if (line.find("Thread finished") != std::string_view::npos) {
    logger::Info(std::string(kConnectPrefix) + text);
    return false;
  }
  if (line.find("Contacting") != std::string_view::npos) {
    logger::Warn("[openvpn connect]: VPN connecting remote information: -> " + text);
    logger::Warn("[openvpn connect]: Local VPN remote addr -> " +
                 logger::EscapeOutside(RemotesText()));
  }
  if (line.find("EVENT: CONNECTED") != std::string_view::npos) {
    if (auto ip = GatewayVirtualIp(line)) {
      logger::Info("vpn服务端虚拟ip为:" + *ip);
      state::VpnServerIp.Update(*ip);
    }
    const ConnectionState now = state::VpnState.Value();
    if (now == ConnectionState::Connecting) {
      state::VpnState.Update(ConnectionState::Connected);
      logger::Warn("connected:-> " + text);
    } else if (now == ConnectionState::Reconnecting) {
      logger::Warn("Re connected:-> " + text);
      state::VpnState.Update(ConnectionState::Reconnected);
    }
  }
  if (line.find("EVENT: RECONNECTING") != std::string_view::npos) {
    const ConnectionState now = state::VpnState.Value();
    if (now == ConnectionState::Connected || now == ConnectionState::Reconnected) {
      logger::Warn("Re connecting:-> " + text);
      state::VpnState.Update(ConnectionState::Reconnecting);
      if (on_reconnecting_) on_reconnecting_();
    }
  }
  return true;
}

void OutputReader::OnEnd(std::string_view error) {
  const ConnectionState now = state::VpnState.Value();
  if (now == ConnectionState::Connecting || now == ConnectionState::Reconnecting) {
    logger::ErrorIn(logger::Subsystem::kTunnel, "Openvpn tunnel established failed! msg: ", error);
    state::VpnState.Update(ConnectionState::Failed);
  } else if (now == ConnectionState::Connected || now == ConnectionState::Reconnected) {
    logger::Warn("VPN tunnel connected -> disconnected ~");
    state::VpnState.Update(ConnectionState::Disconnected);
  }
}

// One run of the executable. Once a newer launch exists, this one's reader and time-outs no
// longer change the state: they would otherwise fail the new run for the old one's sake.
struct Supervisor::Launch {
  std::unique_ptr<platform::RunningProcess> process;
  std::string log_path;
  std::atomic<bool> superseded{false};
  // Each connect time-out gets the next number; only the newest may act, so a reconnection's
  // time-out replaces the one before it (whose timer is cancelled, or finds itself stale).
  std::atomic<std::uint64_t> timeout_generation{0};
  std::mutex timeout_mutex;
  timing::Timer timeout;  // under timeout_mutex
};

Supervisor::Supervisor(const platform::Host& host, timing::Clock& clock, tasks::Spawner spawn,
                       SupervisorHooks hooks)
    : host_(host), clock_(clock), spawn_(std::move(spawn)), hooks_(std::move(hooks)) {}

Supervisor::~Supervisor() {
  std::vector<std::weak_ptr<Launch>> launches;
  {
    std::lock_guard lock(tasks_mutex_);
    launches = std::move(launches_);
    current_.reset();
  }
  for (auto& weak : launches) {
    if (auto launch = weak.lock()) {
      launch->superseded = true;
      // No time-out runs after this, nor is a new one armed (startTimeout sees superseded).
      cancelTimeout(*launch);
      // Readers wait for output: ending the processes lets them return.
      if (launch->process) launch->process->Kill();
    }
  }
  // The readers are the owner's tasks but use this object: they are waited for here.
  std::unique_lock lock(tasks_mutex_);
  reader_ended_.wait(lock, [this] { return readers_ == 0; });
}

bool Supervisor::spawnReader(const std::shared_ptr<Launch>& launch) {
  {
    std::lock_guard lock(tasks_mutex_);
    ++readers_;
  }
  const auto ended = [this] {
    std::lock_guard lock(tasks_mutex_);
    --readers_;
    reader_ended_.notify_all();
  };
  // A task the spawner refuses never runs: it is counted out at once.
  if (spawn_ && spawn_("tunnel output", [this, launch, ended](const std::stop_token&) {
        readOutput(launch);
        ended();
      })) {
    return true;
  }
  ended();
  return false;
}

std::size_t Supervisor::RunningTasks() const {
  std::lock_guard lock(tasks_mutex_);
  return readers_;
}

bool Supervisor::tunnelProcessRunning() const {
  return hooks_.tunnel_process_running && hooks_.tunnel_process_running();
}

// Leaves the connection state alone, since the callers need different ones: StopTunnel sets
// Disconnected, the time-out has set Failed. The process goes first, then the adapter.
void Supervisor::StopTunnelProcess() const {
  logger::Info("Stopping windows ovpn tunnel process.");
  if (hooks_.kill_tunnel_process) hooks_.kill_tunnel_process();
  if (hooks_.delete_adapter) hooks_.delete_adapter();
}

// Does not take operation_, so it need not wait for a StartTunnel in progress. A reader that sees
// the output end after this update finds an end state and changes nothing.
void Supervisor::StopTunnel() {
  StopTunnelProcess();
  state::VpnState.Update(ConnectionState::Disconnected);
}

void Supervisor::syncTunnelState(std::optional<bool> known_running) {
  logger::Info("syncing tunnel status ~");
  if (known_running ? *known_running : tunnelProcessRunning()) {
    if (IsEndState(state::VpnState.Value())) {
      logger::Info("tunnel process is running , clean process ~");
      StopTunnelProcess();
    }
    return;
  }
  logger::Info("tunnel process is not running , reset tunnel state ~");
  if (!IsEndState(state::VpnState.Value())) state::VpnState.Update(ConnectionState::Disconnected);
}

void Supervisor::StartTunnel() {
  std::unique_lock lock(operation_, std::try_to_lock);
  if (!lock.owns_lock()) {
    logger::Error("Try get tunnel operation lock failed, do notiong~");
    return;
  }
  bool said_connecting = false;
  const auto refuse_if_stopping = [this, &said_connecting] {
    std::lock_guard run_lock(current_run_);
    return giveUpForStop(said_connecting);
  };
  if (refuse_if_stopping()) return;
  logger::Info("Starting Tunnel process ~");
  std::optional<bool> running = tunnelProcessRunning();
  if (*running) {
    logger::Warn("A tunnel process is running, clean process first ~");
    StopTunnelProcess();
    (void)clock_.Sleep(kLeftoverPause, stop_.get_token());
    if (refuse_if_stopping()) return;
    running.reset();  // the kill may have failed: the processes are listed again
  }
  syncTunnelState(running);
  if (IsUnderWay(state::VpnState.Value())) {
    logger::Info("Establishing VPN tunnel is already on processing, do nothing ~");
    return;
  }
  {
    // From here on the previous run's reader and time-outs must not act on the new run's state.
    std::lock_guard run_lock(current_run_);
    if (giveUpForStop(false)) return;
    logger::Info("Esatblishing VPN tunnel ~");
    {
      std::lock_guard tasks_lock(tasks_mutex_);
      if (current_) current_->superseded = true;
    }
    state::VpnState.Update(ConnectionState::Connecting);
    said_connecting = true;
  }
  if (hooks_.delete_adapter) hooks_.delete_adapter();
  if (refuse_if_stopping()) return;
  if (hooks_.create_adapter) hooks_.create_adapter();
  if (refuse_if_stopping() || !launchTunnelProcess()) return;
  logger::Info("VPN tunnel operation finish!");
}

bool Supervisor::giveUpForStop(bool said_connecting) const {
  if (!StoppingForGood()) return false;
  logger::Warn("The service is stopping, no tunnel is started ~");
  // No run follows the Connecting this start set.
  if (said_connecting && state::VpnState.Value() == ConnectionState::Connecting) {
    state::VpnState.Update(ConnectionState::Disconnected);
  }
  return true;
}

void Supervisor::StopForGood() {
  {
    std::lock_guard run_lock(current_run_);
    stopping_ = true;
  }
  stop_.request_stop();
  // A start in flight gives up at its next step; it holds the operation lock until then.
  std::lock_guard operation(operation_);
  std::shared_ptr<Launch> current;
  {
    std::lock_guard lock(tasks_mutex_);
    current = current_;
  }
  if (current) cancelTimeout(*current);
  StopTunnelProcess();
}

bool Supervisor::launchTunnelProcess() {
  auto launch = std::make_shared<Launch>();
  launch->log_path = hooks_.connection_log_path ? hooks_.connection_log_path() : std::string();
  if (state::DebugMode.Value() && hooks_.config_text) {
    WriteConnectionLogHead(launch->log_path,
                           ConnectionLogHead(LocalTimeText(), hooks_.config_text()));
  }
  const std::string config_path = hooks_.prepare_config ? hooks_.prepare_config() : std::string();

  platform::Command command;
  command.program = hooks_.cli_path ? hooks_.cli_path() : std::string(kTunnelImage);
  command.args = {"-w", config_path};
  auto* runner = host_.process;
  std::string start_error = "no process runner";
  {
    // The stop's flag is set under this lock: the executable starts before it (and the stop
    // ends it) or not at all.
    std::lock_guard run_lock(current_run_);
    if (giveUpForStop(true)) return false;
    {
      std::lock_guard lock(tasks_mutex_);
      if (current_) current_->superseded = true;
      current_ = launch;
      std::erase_if(launches_, [](const std::weak_ptr<Launch>& weak) { return weak.expired(); });
      launches_.push_back(launch);
    }
    // Without a time-out the run could hang in Connecting for ever: it is not started.
    if (auto armed = startTimeout(launch); !armed.ok()) {
      OutputReader(nullptr, launch->log_path).OnEnd(armed.message());
      return true;
    }
    if (runner != nullptr) {
      auto started = runner->Start(command);
      if (started.ok()) {
        launch->process = std::move(started.value());
      } else {
        start_error = started.message();
      }
    }
    // Nothing to read: the output ends at once, with the reason the start failed.
    if (!launch->process) {
      OutputReader(nullptr, launch->log_path).OnEnd(start_error);
      return true;
    }
  }
  if (!spawnReader(launch)) {
    // Nobody would read the output: the run cannot be followed.
    launch->process->Kill();
    std::lock_guard run_lock(current_run_);
    if (!launch->superseded) {
      OutputReader(nullptr, launch->log_path).OnEnd("no output reader: the task was not started");
    }
  }
  return true;
}

void Supervisor::readOutput(const std::shared_ptr<Launch>& launch) {
  bool lost = false;  // the line just read was a lost connection
  OutputReader reader(
      [launch, &lost] {
        // Under the run lock, with the state change: from now on the older time-out is stale.
        ++launch->timeout_generation;
        lost = true;
      },
      launch->log_path);
  platform::OutputLine line;
  bool ended_by_output = true;
  while (launch->process->ReadLine(line)) {
    if (line.dropped > 0) {
      logger::Warn("[openvpn connect]: a line longer than ", platform::kMaxOutputLine,
                   " bytes, the last ", line.dropped, " bytes dropped");
    }
    if (line.stream == platform::OutputStream::kErr) {
      logger::Warn("[openvpn stderr]:" + logger::EscapeOutside(line.text));
      continue;
    }
    {
      std::lock_guard run_lock(current_run_);
      if (launch->superseded || !reader.OnLine(line.text)) {
        ended_by_output = false;
        break;
      }
    }
    // Armed outside the run lock: replacing a time-out may wait for the old one's run, which
    // takes that lock.
    if (lost) {
      lost = false;
      if (auto armed = startTimeout(launch); !armed.ok()) failUnwatched(launch, armed.message());
    }
  }
  if (ended_by_output) {
    std::lock_guard run_lock(current_run_);
    if (!launch->superseded) reader.OnEnd("EOF");
  }
  // The exit status is collected so the process leaves nothing behind.
  if (ended_by_output) (void)launch->process->Wait();
}

Status Supervisor::startTimeout(const std::shared_ptr<Launch>& launch) {
  timing::Timer previous;  // cancelled on the way out, after the lock
  std::lock_guard lock(launch->timeout_mutex);
  if (launch->superseded) return Ok();
  const std::uint64_t generation = launch->timeout_generation.load();
  auto timer =
      clock_.After(kConnectTimeOut, [this, weak = std::weak_ptr<Launch>(launch), generation] {
        if (auto current = weak.lock()) waitForConnectTimeout(current, generation);
      });
  if (!timer.ok()) return MakeError("connect time-out not set: " + timer.message());
  previous = std::exchange(launch->timeout, std::move(*timer));
  return Ok();
}

void Supervisor::failUnwatched(const std::shared_ptr<Launch>& launch, const std::string& why) {
  logger::ErrorIn(logger::Subsystem::kTunnel,
                  "Openvpn reconnection cannot be watched, stopping it: ", why);
  {
    std::lock_guard run_lock(current_run_);
    if (launch->superseded) return;
    if (state::VpnState.Value() == ConnectionState::Reconnecting) {
      state::VpnState.Update(ConnectionState::Failed);
    }
  }
  StopTunnelProcess();
}

void Supervisor::cancelTimeout(Launch& launch) {
  timing::Timer timer;
  {
    std::lock_guard lock(launch.timeout_mutex);
    timer = std::move(launch.timeout);
  }
  timer.Cancel();  // outside the lock: it may wait for a run under way
}

void Supervisor::waitForConnectTimeout(const std::shared_ptr<Launch>& launch,
                                       std::uint64_t generation) {
  {
    std::lock_guard run_lock(current_run_);
    if (launch->superseded || launch->timeout_generation.load() != generation) return;
    const ConnectionState now = state::VpnState.Value();
    if (now != ConnectionState::Connecting && now != ConnectionState::Reconnecting) return;
    state::VpnState.Update(ConnectionState::Failed);
  }
  StopTunnelProcess();
  logger::ErrorIn(logger::Subsystem::kTunnel,
                  "Openvpn process has been stopped due to connecting time out!");
}

}  // namespace brim::tunnel
