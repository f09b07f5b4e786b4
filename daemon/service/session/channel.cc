#include "daemon/service/session/channel.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/lib/tasks/task_group.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/dns_lookup.h"
#include "daemon/service/common/utils/trust.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/session/frame_assembler.h"
#include "daemon/service/session/knock.h"
#include "daemon/service/state/state.h"
#include "platform/thread_name.h"

namespace brim::session {
namespace {

using constant::ConnectionState;
using tcp = asio::ip::tcp;

constexpr auto kReconnectPause = std::chrono::seconds(3);
constexpr auto kReconnectInterval = std::chrono::seconds(2);
constexpr int kReconnectAttempts = 3;
constexpr size_t kReadChunk = size_t{64} * 1024;
// A gateway that accepts TCP and then stays silent, or stops reading, must not hold a caller.
constexpr auto kIoDeadline = std::chrono::seconds(15);
// Shrunk waits never shrink a deadline below what a loaded machine needs for a TLS handshake.
constexpr auto kIoDeadlineFloor = std::chrono::seconds(1);

std::chrono::milliseconds IoDeadline(const ChannelEnvironment& env) {
  if (env.io_deadline.count() > 0) return env.io_deadline;
  return std::max<std::chrono::milliseconds>(timing::Scaled(kIoDeadline), kIoDeadlineFloor);
}

class TlsConn;

// The I/O engine: one io_context and its thread, started by the channel's owner (Start) and
// ended by Shutdown, which also ends the close handling (reconnection) it started.
struct Engine {
  // Shared with the close tasks, which a shutdown that times out lets go.
  const std::shared_ptr<const ChannelEnvironment> env;
  const std::chrono::milliseconds io_deadline;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Made on the engine thread with the system's root store, off the service's start (the
  // library's first TLS context costs milliseconds); a connection waits for `trust_ready` before
  // using it, and finds it empty when it could not be made.
  std::optional<asio::ssl::context> tls;
  tasks::TaskGroup close_tasks;
  std::promise<void> trust_loaded;
  std::shared_future<void> trust_ready = trust_loaded.get_future().share();
  std::thread thread;

  explicit Engine(std::shared_ptr<const ChannelEnvironment> environment)
      : env(std::move(environment)), io_deadline(IoDeadline(*env)) {
    thread = std::thread([this] {
      platform::NameThisThread("mgm channel");
      MakeTlsContext();
      trust_loaded.set_value();
      io.run();
    });
  }

  void MakeTlsContext() {
    try {
      tls.emplace(asio::ssl::context::tls_client);
    } catch (const std::system_error& failure) {
      logger::ErrorIn(logger::Subsystem::kChannel,
                      "[MgmChannel]: no TLS context: ", failure.what());
      return;
    }
    tls->set_verify_mode(asio::ssl::verify_peer);
    if (auto trusted = utils::UseSystemTrust(tls->native_handle()); !trusted) {
      logger::ErrorIn(logger::Subsystem::kChannel, "[MgmChannel]: ", trusted.message());
    }
  }

  ~Engine() { Stop(); }

  // Ends the thread; pending handlers are dropped with the io_context.
  void Stop() {
    close_tasks.RequestStop();
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

}  // namespace

namespace detail {

// What the channel holds: its engine, the current connection with its epoch, and the receive
// buffer.
struct ChannelState : std::enable_shared_from_this<ChannelState> {
  explicit ChannelState(timing::Clock& reconnect_clock) : clock(reconnect_clock) {}

  std::shared_ptr<Engine> CurrentEngine() {
    std::lock_guard lock(engine_mutex);
    return engine;
  }
  std::shared_ptr<TlsConn> Current() {
    std::lock_guard lock(current_mutex);
    return current;
  }
  bool Superseded(uint64_t epoch) {
    std::lock_guard lock(current_mutex);
    return epoch != connect_epoch;
  }

  void HandleCloseOffEngine(const std::shared_ptr<TlsConn>& conn);
  Result<std::shared_ptr<TlsConn>> establishTlsTcpConn(std::optional<uint64_t> epoch,
                                                       const std::stop_token& stop);
  Status connectTcpServer(const std::stop_token& stop);
  void stopCurrent(bool drain_queued_frames);
  void giveUp(uint64_t epoch, const ChannelGiveUpHooks& hooks);
  void reconnectTcpServer(uint64_t epoch, const ChannelEnvironment& env,
                          const std::stop_token& stop);
  void onConnClosed(const std::shared_ptr<TlsConn>& conn, const ChannelEnvironment& env,
                    const std::stop_token& stop);

  timing::Clock& clock;
  std::mutex engine_mutex;
  std::shared_ptr<Engine> engine;
  std::mutex current_mutex;
  std::shared_ptr<TlsConn> current;
  // Bumped by every stop and every new connection attempt, under current_mutex: a reconnection
  // that began before the bump has been superseded and must not act.
  uint64_t connect_epoch = 0;
  // The receive buffer, allocated once for the life of the channel; used on the engine thread.
  FrameAssembler assembler;
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> closed{0};
  std::atomic<uint64_t> close_handled{0};
  std::atomic<uint64_t> frames_queued{0};
};

}  // namespace detail

namespace {

using detail::ChannelState;

class TlsConn : public std::enable_shared_from_this<TlsConn> {
 public:
  using WriteDone = std::function<void(Status)>;

  TlsConn(asio::io_context& io, asio::ssl::context& tls, std::chrono::milliseconds io_deadline,
          std::shared_ptr<const ChannelEnvironment> env, std::weak_ptr<ChannelState> channel)
      : io_(io),
        io_deadline_(io_deadline),
        env_(std::move(env)),
        channel_(std::move(channel)),
        stream_(io, tls),
        dial_deadline_(io),
        write_deadline_(io) {}

  asio::ssl::stream<tcp::socket>& stream() { return stream_; }
  const std::string& remote() const { return remote_; }
  void set_remote(std::string remote) { remote_ = std::move(remote); }

  // Engine thread: TCP connect and TLS handshake under one deadline; `done` gets the outcome.
  void Dial(const tcp::endpoint& endpoint, const std::function<void(asio::error_code)>& done) {
    dial_deadline_.expires_after(io_deadline_);
    dial_deadline_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->dial_done_) return;
      self->dial_timed_out_ = true;
      self->CloseNow();
    });
    stream_.lowest_layer().async_connect(
        endpoint, [self = shared_from_this(), done](const asio::error_code& ec) {
          if (ec) return self->DialDone(ec, done);
          self->stream_.async_handshake(
              asio::ssl::stream_base::client,
              [self, done](const asio::error_code& ec2) { self->DialDone(ec2, done); });
        });
  }

  // Engine thread: announce, then read until the connection ends.
  void Start() {
    logger::Info("Tcp connection opened: " + remote_);
    Read();
  }

  // Any thread: closes the socket on the engine thread; the read loop then reports the close.
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  // Any thread: closes once the frames already queued are written (each under its deadline),
  // so a last notice still reaches the gateway.
  void CloseAfterWrites() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->queue_.empty()) return self->CloseNow();
      self->close_when_drained_ = true;
    });
  }

  // Marks the connection as ended by an ordered stop, so its close is not taken for a loss.
  void MarkOrderedStop() { ordered_stop_.store(true); }
  bool OrderedStop() const { return ordered_stop_.load(); }

  // Any thread: queues one frame; `done` runs on the engine thread with the outcome. Frames are
  // written one after the other, never interleaved.
  void Enqueue(std::string body, WriteDone done) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), body = std::move(body),
                                        done = std::move(done)]() mutable {
      self->queue_.push_back({LengthBytes(body.size()), std::move(body), std::move(done)});
      if (self->queue_.size() == 1) self->WriteFront();
    });
  }

  // Any thread but the engine's: queues one frame and waits for the outcome.
  Status Write(std::string_view body) {
    auto done = std::make_shared<std::promise<Status>>();
    auto result = done->get_future();
    Enqueue(std::string(body), [done](Status status) { done->set_value(std::move(status)); });
    return result.get();
  }

  bool InEngineThread() const { return io_.get_executor().running_in_this_thread(); }

 private:
  struct Pending {
    std::array<uint8_t, 4> length;
    std::string body;
    WriteDone done;
  };

  static std::array<uint8_t, 4> LengthBytes(size_t n) {
    auto v = static_cast<uint32_t>(n);
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  }
  static Status LengthFailed(const asio::error_code& ec) {
    return utils::ThrowErrorIn(
        logger::Subsystem::kChannel,
        "[write tcp data]: error occured when send message length via tcp , " + ec.message());
  }
  static Status BodyFailed(const asio::error_code& ec) {
    return utils::ThrowErrorIn(
        logger::Subsystem::kChannel,
        "[write tcp data]: error occured when send message body via tcp , " + ec.message());
  }

  void DialDone(asio::error_code ec, const std::function<void(asio::error_code)>& done) {
    dial_done_ = true;
    dial_deadline_.cancel();
    if (dial_timed_out_) ec = asio::error::timed_out;
    done(ec);
  }

  // Engine thread: writes the frame at the front of the queue under the write deadline.
  void WriteFront() {
    write_timed_out_ = false;
    const uint64_t write = ++writes_started_;
    write_deadline_.expires_after(io_deadline_);
    write_deadline_.async_wait([self = shared_from_this(), write](const asio::error_code& ec) {
      // A deadline that fired just as its write finished belongs to no write any more.
      if (ec || write != self->writes_started_ || self->queue_.empty()) return;
      self->write_timed_out_ = true;
      self->CloseNow();  // the read loop then reports the close on the normal path
    });
    Pending& front = queue_.front();
    asio::async_write(stream_, asio::buffer(front.length),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        if (ec) return self->FinishWrite(LengthFailed(self->WriteError(ec)));
                        Pending& sent = self->queue_.front();
                        logger::Info("[write tcp data]: message length: ", sent.body.size());
                        asio::async_write(
                            self->stream_, asio::buffer(sent.body),
                            [self](const asio::error_code& ec2, size_t) {
                              if (ec2) return self->FinishWrite(BodyFailed(self->WriteError(ec2)));
                              logger::Info("[write tcp data]: message send successfully.");
                              self->FinishWrite(Ok());
                            });
                      });
  }

  asio::error_code WriteError(const asio::error_code& ec) const {
    return write_timed_out_ ? asio::error_code(asio::error::timed_out) : ec;
  }

  void FinishWrite(Status status) {
    write_deadline_.cancel();
    Pending done = std::move(queue_.front());
    queue_.pop_front();
    if (done.done) done.done(std::move(status));
    if (!queue_.empty()) return WriteFront();
    if (close_when_drained_) CloseNow();
  }

  void Read() {
    stream_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                              if (n > 0) self->Data(n);
                              if (ec) return self->Closed();
                              if (!self->closed_) self->Read();
                            });
  }

  void Data(size_t n) {
    auto channel = channel_.lock();
    // Bytes of a connection no longer in use are dropped.
    if (!channel || channel->Current().get() != this || closed_) return;
    auto status = channel->assembler.Feed(chunk_.data(), n, [this](std::string_view body) {
      if (env_->on_frame) env_->on_frame(body);
    });
    if (!status.ok()) CloseNow();  // the stream cannot be followed after an oversized frame
  }

  void CloseNow() {
    asio::error_code ignored;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.lowest_layer().close(ignored);
  }

  void Closed() {
    if (closed_) return;
    closed_ = true;
    CloseNow();
    logger::Info("Tcp connection closed: " + remote_);
    if (auto channel = channel_.lock()) {
      ++channel->closed;
      channel->HandleCloseOffEngine(shared_from_this());
    }
  }

  asio::io_context& io_;
  const std::chrono::milliseconds io_deadline_;
  const std::shared_ptr<const ChannelEnvironment> env_;
  // Not owning: the channel owns its current connection.
  const std::weak_ptr<ChannelState> channel_;
  asio::ssl::stream<tcp::socket> stream_;
  std::string remote_;
  std::array<uint8_t, kReadChunk> chunk_{};
  // Engine thread only:
  asio::steady_timer dial_deadline_;
  asio::steady_timer write_deadline_;
  std::deque<Pending> queue_;
  bool dial_done_ = false;
  bool dial_timed_out_ = false;
  bool write_timed_out_ = false;
  uint64_t writes_started_ = 0;
  bool close_when_drained_ = false;
  bool closed_ = false;
  std::atomic<bool> ordered_stop_{false};
};

Status NotStarted() {
  return utils::ThrowError("[MgmChannel]: the management channel is not started");
}

// The outcome of a dial, set on the engine thread and awaited by the caller.
struct DialOutcome {
  std::mutex mutex;
  std::condition_variable_any answered;
  std::optional<asio::error_code> result;
};

Status NoConnection() {
  return utils::ThrowErrorIn(
      logger::Subsystem::kChannel,
      "[write tcp data]: Cannot write message to tcp server ~ , current tls connection is null");
}

}  // namespace

namespace detail {

// Close handling may wait for seconds, so never on the engine thread: it runs as a task of the
// engine, which a shutdown stops and joins.
void ChannelState::HandleCloseOffEngine(const std::shared_ptr<TlsConn>& conn) {
  auto owner = CurrentEngine();
  if (!owner) return;
  owner->close_tasks.Start("connection closed", [self = shared_from_this(), conn,
                                                 env = owner->env](const std::stop_token& stop) {
    self->onConnClosed(conn, *env, stop);
    ++self->close_handled;
  });
}

// Establishes a connection and makes it the current one, closing the one it replaces. With an
// `epoch` (a reconnection), a connection superseded in the meantime is closed instead. A stop
// request ends the lookup and the dial at once.
Result<std::shared_ptr<TlsConn>> ChannelState::establishTlsTcpConn(std::optional<uint64_t> epoch,
                                                                   const std::stop_token& stop) {
  // Held for the whole attempt: a concurrent shutdown cannot free the engine under it.
  auto owner = CurrentEngine();
  if (!owner) return NotStarted().error();
  Engine& eng = *owner;
  const std::string server = state::ServerAddress.Get();
  utils::LookupWaits waits;
  waits.stop = stop;
  const std::string ip = utils::LookupDomainIp(server, waits);
  logger::Info("serverHost ip为:" + ip);
  asio::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ip.empty() || ec) {
    return utils::ThrowErrorIn(logger::Subsystem::kChannel,
                               "Tls conn dial failed:" + std::string("cannot resolve ") + server);
  }
  const int port = state::MgmChannelPort.Get();
  if (port <= 0 || port > 65535) {
    return utils::ThrowErrorIn(
        logger::Subsystem::kChannel,
        "Tls conn dial failed:" + std::string("invalid port ") + std::to_string(port));
  }

  eng.trust_ready.wait();
  if (!eng.tls) {
    return utils::ThrowErrorIn(logger::Subsystem::kChannel,
                               "Tls conn dial failed:" + std::string("no TLS context"));
  }
  auto conn =
      std::make_shared<TlsConn>(eng.io, *eng.tls, eng.io_deadline, eng.env, weak_from_this());
  auto& stream = conn->stream();
  // The certificate must be issued for the configured name, whatever address it resolved to.
  asio::error_code probe;
  asio::ip::make_address(server, probe);
  if (probe) SSL_set_tlsext_host_name(stream.native_handle(), server.c_str());
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(server));

  tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
  auto dialed = std::make_shared<DialOutcome>();
  asio::post(eng.io, [conn, endpoint, dialed] {
    conn->Dial(endpoint, [dialed](asio::error_code outcome) {
      std::lock_guard lock(dialed->mutex);
      dialed->result = outcome;
      dialed->answered.notify_all();
    });
  });
  {
    // The dial ends at its deadline on the engine; only a shutdown of the engine leaves it
    // unanswered, and a stop request ends the wait before that.
    std::unique_lock lock(dialed->mutex);
    if (!dialed->answered.wait_for(lock, stop, eng.io_deadline + kIoDeadlineFloor,
                                   [&dialed] { return dialed->result.has_value(); })) {
      lock.unlock();
      conn->Close();
      return utils::ThrowErrorIn(logger::Subsystem::kChannel,
                                 stop.stop_requested()
                                     ? "Tls conn dial failed:the stop was requested"
                                     : "Tls conn dial failed:the management channel was shut down");
    }
    ec = *dialed->result;
  }
  if (ec) {
    conn->Close();
    return utils::ThrowErrorIn(logger::Subsystem::kChannel, "Tls conn dial failed:" + ec.message());
  }
  stream.lowest_layer().set_option(tcp::no_delay(true), ec);
  if (ec) {
    conn->Close();
    return utils::ThrowErrorIn(logger::Subsystem::kChannel,
                               "Tls conn non-blocking setup failed:" + ec.message());
  }
  conn->set_remote(endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));

  std::shared_ptr<TlsConn> previous;
  {
    std::lock_guard lock(current_mutex);
    if (epoch && *epoch != connect_epoch) {
      conn->Close();
      return MakeError("superseded by a newer connection");
    }
    if (!epoch) ++connect_epoch;
    previous = std::exchange(current, conn);
  }
  // One channel at a time: whatever this one replaces is closed.
  if (previous) previous->Close();
  // The reassembly restarts on the engine thread, before any byte of the new connection.
  asio::post(eng.io, [self = shared_from_this(), conn] {
    self->assembler.Reset();
    conn->Start();
    ++self->opened;
  });
  return conn;
}

Status ChannelState::connectTcpServer(const std::stop_token& stop) {
  if (!CurrentEngine()) return NotStarted();
  state::MgmChannelState.Update(ConnectionState::Connecting);
  auto conn = establishTlsTcpConn(std::nullopt, stop);
  if (!conn.ok()) return conn.error();
  state::MgmChannelState.Update(ConnectionState::Connected);
  return Ok();
}

// Empties the current-connection reference and closes that connection as an ordered stop.
void ChannelState::stopCurrent(bool drain_queued_frames) {
  std::shared_ptr<TlsConn> conn;
  {
    std::lock_guard lock(current_mutex);
    ++connect_epoch;
    conn = std::exchange(current, nullptr);
  }
  if (!conn) {
    logger::Info("[stop tcp connection]: current tls conn is null, do nothing");
    return;
  }
  conn->MarkOrderedStop();
  if (drain_queued_frames) {
    conn->CloseAfterWrites();
  } else {
    conn->Close();
  }
}

void ChannelState::giveUp(uint64_t epoch, const ChannelGiveUpHooks& hooks) {
  if (Superseded(epoch)) return;
  logger::Info("reconnectTcpServer:管理通道连接失败，则直接删除nrpt规则。");
  const std::string version = machineid::GetOSVersion();
  logger::Info("OSName:windows,OSVersion:" + version);
  if (version != "7") {
    logger::Info("管理通道连接失败 删除windows上nrpt规则");
    if (hooks.remove_dns_rule) hooks.remove_dns_rule();
  } else if (state::InterfaceDnsModified.Value()) {
    logger::Info("管理通道连接失败 删除windows 7上dns规则");
    if (hooks.revert_interface_dns_info) hooks.revert_interface_dns_info();
  } else {
    logger::Info("判断条件不对");
  }
  state::MgmChannelState.Update(ConnectionState::Failed);
  std::shared_ptr<TlsConn> conn;
  {
    std::lock_guard lock(current_mutex);
    if (epoch != connect_epoch) return;
    conn = std::exchange(current, nullptr);
  }
  if (conn) {
    conn->MarkOrderedStop();
    conn->Close();
  }
}

void ChannelState::reconnectTcpServer(uint64_t epoch, const ChannelEnvironment& env,
                                      const std::stop_token& stop) {
  auto superseded = [this, epoch] {
    if (!Superseded(epoch)) return false;
    logger::Info("[on conn close]: a newer connection took over, reconnect ends");
    return true;
  };
  logger::Info("windows切网，连接新网络成功后管理通道断开，休眠3秒等待网络已连接再进行重连。");
  if (!clock.Sleep(kReconnectPause, stop)) return;
  logger::Info("windows切网，等待3秒后重新敲门");
  if (superseded()) return;
  auto knock = SecurityAuth(clock, stop);
  // A knock cut short by the shutdown is no reason to give up.
  if (stop.stop_requested() || superseded()) return;
  if (!knock.ok()) {
    logger::Info("windows切网后敲门失败：" + knock.message());
    return giveUp(epoch, env.give_up);
  }
  state::MgmChannelState.Update(ConnectionState::Reconnecting);
  for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
    if (superseded()) return;
    logger::Info("Try to reconnect with tcp server, time:", attempt);
    if (establishTlsTcpConn(epoch, stop).ok()) {
      logger::Info("Tcp reconnect success!");
      state::MgmChannelState.Update(ConnectionState::Reconnected);
      return;
    }
    logger::Error("Reconnect failed! next reconnect trying will begin in 2s.");
    if (!clock.Sleep(kReconnectInterval, stop)) return;
  }
  if (superseded()) return;
  giveUp(epoch, env.give_up);
}

void ChannelState::onConnClosed(const std::shared_ptr<TlsConn>& conn, const ChannelEnvironment& env,
                                const std::stop_token& stop) {
  uint64_t epoch = 0;
  {
    std::lock_guard lock(current_mutex);
    if (current != conn) {
      if (conn->OrderedStop()) {
        logger::Error("[on conn close]: Tls Tcp connection disconnected ~");
      } else {
        logger::Error("[on conn close]: Tls conn mismatch, do nothing ~");
      }
      return;
    }
    epoch = connect_epoch;
  }
  auto state = state::MgmChannelState.Value();
  if (state == ConnectionState::Connected || state == ConnectionState::Reconnected) {
    logger::ErrorIn(logger::Subsystem::kChannel,
                    "[on conn close]: Tls Tcp connection break down unexpectedly ~");
    reconnectTcpServer(epoch, env, stop);
    return;
  }
  {
    std::lock_guard lock(current_mutex);
    if (current == conn) current.reset();
  }
  logger::Error("[on conn close]: Tls Tcp connection disconnected ~");
}

}  // namespace detail

Channel::Channel(timing::Clock& clock) : state_(std::make_shared<detail::ChannelState>(clock)) {}

Channel::~Channel() { Shutdown(); }

Status Channel::Start(ChannelEnvironment env) {
  std::lock_guard lock(state_->engine_mutex);
  if (state_->engine != nullptr) {
    return utils::ThrowError("[MgmChannel]: the management channel is already started");
  }
  state_->engine =
      std::make_shared<Engine>(std::make_shared<const ChannelEnvironment>(std::move(env)));
  return Ok();
}

Status Channel::ConnectMgmServer(const std::stop_token& stop) {
  // Like StopTcpConnection, but the old connection is closed at once: one channel at a time.
  state::MgmChannelState.Update(ConnectionState::Disconnected);
  state_->stopCurrent(/*drain_queued_frames=*/false);
  auto status = state_->connectTcpServer(stop);
  if (!status.ok()) {
    state::MgmChannelState.Update(ConnectionState::Failed);
    return utils::ThrowError("[MgmChannel]: connect tcp server failed.");
  }
  return Ok();
}

void Channel::StopTcpConnection() {
  state::MgmChannelState.Update(ConnectionState::Disconnected);
  state_->stopCurrent(/*drain_queued_frames=*/true);
}

void Channel::Shutdown(std::chrono::milliseconds deadline) {
  std::shared_ptr<Engine> ending;
  {
    std::lock_guard lock(state_->engine_mutex);
    ending = std::move(state_->engine);
  }
  if (!ending) return;
  // No reconnection may start behind the shutdown; the current connection is dropped at once.
  ending->close_tasks.RequestStop();
  {
    std::lock_guard lock(state_->current_mutex);
    ++state_->connect_epoch;
    state_->current.reset();
  }
  auto lingering = ending->close_tasks.Join(deadline);
  if (!lingering.empty()) logger::Warn("[MgmChannel]: close handling still running at shutdown");
  // Joined here, while this thread holds the engine: the engine thread never drops the last
  // reference (it could not wait for itself).
  ending->Stop();
}

Status Channel::writeTcpMessage(std::string_view body) {
  auto conn = state_->Current();
  if (!conn) return NoConnection();
  ++state_->frames_queued;
  // The engine thread cannot wait for its own work: there the frame is queued and its outcome
  // only logged.
  if (conn->InEngineThread()) {
    conn->Enqueue(std::string(body), nullptr);
    return Ok();
  }
  return conn->Write(body);
}

Status Channel::postTcpMessage(std::string_view body) {
  auto conn = state_->Current();
  if (!conn) return NoConnection();
  ++state_->frames_queued;
  conn->Enqueue(std::string(body), nullptr);
  return Ok();
}

bool Channel::HasCurrentConnection() const { return state_->Current() != nullptr; }

ChannelCounts Channel::Counts() const {
  return {.opened = state_->opened.load(),
          .closed = state_->closed.load(),
          .close_handled = state_->close_handled.load(),
          .frames_queued = state_->frames_queued.load()};
}

}  // namespace brim::session
