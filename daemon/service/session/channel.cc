#include "daemon/service/session/channel.h"

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/constant/constant.h"
#include "daemon/lib/machineid/machineid.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/dns_lookup.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/session/frame_assembler.h"
#include "daemon/service/session/knock.h"
#include "daemon/service/session/messages.h"
#include "daemon/service/state/state.h"

namespace brim::session {
namespace {

using constant::ConnectionState;
using tcp = asio::ip::tcp;

constexpr auto kReconnectPause = std::chrono::seconds(3);
constexpr auto kReconnectInterval = std::chrono::seconds(2);
constexpr int kReconnectAttempts = 3;
constexpr size_t kReadChunk = 64 * 1024;

class TlsConn;

// The I/O engine: one io_context and its thread, created at the first connection attempt and
// never stopped.
struct Engine {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::thread thread;

  Engine() {
    asio::error_code ec;
    tls.set_default_verify_paths(ec);  // the system trust store (SSL_CERT_FILE honoured)
    if (ec) logger::Error("[MgmChannel]: cannot load the system trust store: ", ec.message());
    tls.set_verify_mode(asio::ssl::verify_peer);
    thread = std::thread([this] { io.run(); });
    thread.detach();
  }
};

std::mutex engine_mutex;
Engine* engine = nullptr;

Engine& EnsureEngine() {
  std::lock_guard lock(engine_mutex);
  if (engine == nullptr) engine = new Engine();  // lives as long as the process
  return *engine;
}

// The receive buffer, allocated once for the life of the process; used on the engine thread.
FrameAssembler& Assembler() {
  static FrameAssembler assembler;
  return assembler;
}

std::mutex current_mutex;
std::shared_ptr<TlsConn> current;

std::shared_ptr<TlsConn> Current() {
  std::lock_guard lock(current_mutex);
  return current;
}

std::mutex hooks_mutex;
ChannelGiveUpHooks give_up_hooks;

void onConnClosed(const std::shared_ptr<TlsConn>& conn);

class TlsConn : public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(asio::io_context& io, asio::ssl::context& tls) : io_(io), stream_(io, tls) {}

  asio::ssl::stream<tcp::socket>& stream() { return stream_; }
  const std::string& remote() const { return remote_; }
  void set_remote(std::string remote) { remote_ = std::move(remote); }

  // Engine thread: announce, then read until the connection ends.
  void Start() {
    logger::Info("Tcp connection opened: " + remote_);
    Read();
  }

  // Any thread: closes the socket on the engine thread; the read loop then reports the close.
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  // Any thread but the engine's: writes on the engine thread and waits for the outcome.
  Status Write(std::string_view body) {
    std::promise<Status> done;
    auto result = done.get_future();
    asio::post(stream_.get_executor(), [this, self = shared_from_this(), body, &done] {
      WriteNow(body, [&done](Status status) { done.set_value(std::move(status)); });
    });
    return result.get();
  }

  bool InEngineThread() const { return io_.get_executor().running_in_this_thread(); }

  // Engine thread: blocking write of one frame, for senders that already run there.
  Status WriteHere(std::string_view body) {
    asio::error_code ec;
    auto length = LengthBytes(body.size());
    asio::write(stream_, asio::buffer(length), ec);
    if (ec) return LengthFailed(ec);
    logger::Info("[write tcp data]: message length: ", body.size());
    asio::write(stream_, asio::buffer(body.data(), body.size()), ec);
    if (ec) return BodyFailed(ec);
    logger::Info("[write tcp data]: message send successfully.");
    return Ok();
  }

 private:
  static std::array<uint8_t, 4> LengthBytes(size_t n) {
    auto v = static_cast<uint32_t>(n);
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  }
  static Status LengthFailed(const asio::error_code& ec) {
    return utils::ThrowError("[write tcp data]: error occured when send message length via tcp , " +
                             ec.message());
  }
  static Status BodyFailed(const asio::error_code& ec) {
    return utils::ThrowError("[write tcp data]: error occured when send message body via tcp , " +
                             ec.message());
  }

  template <typename Done>
  void WriteNow(std::string_view body, Done done) {
    auto length = std::make_shared<std::array<uint8_t, 4>>(LengthBytes(body.size()));
    asio::async_write(
        stream_, asio::buffer(*length),
        [this, self = shared_from_this(), length, body, done](const asio::error_code& ec, size_t) {
          if (ec) return done(LengthFailed(ec));
          logger::Info("[write tcp data]: message length: ", body.size());
          asio::async_write(stream_, asio::buffer(body.data(), body.size()),
                            [self, done](const asio::error_code& ec2, size_t) {
                              if (ec2) return done(BodyFailed(ec2));
                              logger::Info("[write tcp data]: message send successfully.");
                              done(Ok());
                            });
        });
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
    if (Current().get() != this || closed_) return;  // bytes of a connection no longer in use
    auto status = Assembler().Feed(chunk_.data(), n,
                                   [](std::string_view body) { handleServerMessage(body); });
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
    // Close handling may wait for seconds; never on the engine thread.
    std::thread([self = shared_from_this()] { onConnClosed(self); }).detach();
  }

  asio::io_context& io_;
  asio::ssl::stream<tcp::socket> stream_;
  std::string remote_;
  std::array<uint8_t, kReadChunk> chunk_{};
  bool closed_ = false;  // engine thread only
};

Result<std::shared_ptr<TlsConn>> establishTlsTcpConn() {
  Engine& eng = EnsureEngine();
  const std::string server = state::ServerAddress.Get();
  const std::string ip = utils::LookupDomainIp(server);
  logger::Info("serverHost ip为:" + ip);
  asio::error_code ec;
  auto address = asio::ip::make_address(ip, ec);
  if (ip.empty() || ec) {
    return utils::ThrowError("Tls conn dial failed:" + std::string("cannot resolve ") + server);
  }
  const int port = state::MgmChannelPort.Get();
  if (port <= 0 || port > 65535) {
    return utils::ThrowError("Tls conn dial failed:" + std::string("invalid port ") +
                             std::to_string(port));
  }

  auto conn = std::make_shared<TlsConn>(eng.io, eng.tls);
  auto& stream = conn->stream();
  // The certificate must be issued for the configured name, whatever address it resolved to.
  asio::error_code probe;
  asio::ip::make_address(server, probe);
  if (probe) SSL_set_tlsext_host_name(stream.native_handle(), server.c_str());
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(server));

  tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
  stream.lowest_layer().connect(endpoint, ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    asio::error_code ignored;
    stream.lowest_layer().close(ignored);
    return utils::ThrowError("Tls conn dial failed:" + ec.message());
  }
  stream.lowest_layer().set_option(tcp::no_delay(true), ec);
  stream.lowest_layer().non_blocking(true, ec);
  if (ec) {
    asio::error_code ignored;
    stream.lowest_layer().close(ignored);
    return utils::ThrowError("Tls conn non-blocking setup failed:" + ec.message());
  }
  conn->set_remote(endpoint.address().to_string() + ":" + std::to_string(endpoint.port()));

  std::shared_ptr<TlsConn> previous;
  {
    std::lock_guard lock(current_mutex);
    previous = std::exchange(current, conn);
  }
  // The reassembly restarts on the engine thread, before any byte of the new connection.
  asio::post(eng.io, [conn] {
    Assembler().Reset();
    conn->Start();
  });
  return conn;
}

Status connectTcpServer() {
  EnsureEngine();
  state::MgmChannelState.Update(ConnectionState::Connecting);
  auto conn = establishTlsTcpConn();
  if (!conn.ok()) return conn.error();
  state::MgmChannelState.Update(ConnectionState::Connected);
  return Ok();
}

void giveUp() {
  logger::Info("reconnectTcpServer:管理通道连接失败，则直接删除nrpt规则。");
  const std::string version = machineid::GetOSVersion();
  logger::Info("OSName:windows,OSVersion:" + version);
  ChannelGiveUpHooks hooks;
  {
    std::lock_guard lock(hooks_mutex);
    hooks = give_up_hooks;
  }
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
  std::lock_guard lock(current_mutex);
  current.reset();
}

void reconnectTcpServer() {
  logger::Info("windows切网，连接新网络成功后管理通道断开，休眠3秒等待网络已连接再进行重连。");
  timing::Sleep(kReconnectPause);
  logger::Info("windows切网，等待3秒后重新敲门");
  auto knock = SecurityAuth();
  if (!knock.ok()) {
    logger::Info("windows切网后敲门失败：" + knock.message());
    return giveUp();
  }
  state::MgmChannelState.Update(ConnectionState::Reconnecting);
  for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
    logger::Info("Try to reconnect with tcp server, time:", attempt);
    if (establishTlsTcpConn().ok()) {
      logger::Info("Tcp reconnect success!");
      state::MgmChannelState.Update(ConnectionState::Reconnected);
      return;
    }
    logger::Error("Reconnect failed! next reconnect trying will begin in 2s.");
    timing::Sleep(kReconnectInterval);
  }
  giveUp();
}

void onConnClosed(const std::shared_ptr<TlsConn>& conn) {
  if (Current() != conn) {
    logger::Error("[on conn close]: Tls conn mismatch, do nothing ~");
    return;
  }
  auto state = state::MgmChannelState.Value();
  if (state == ConnectionState::Connected || state == ConnectionState::Reconnected) {
    logger::Error("[on conn close]: Tls Tcp connection break down unexpectedly ~");
    reconnectTcpServer();
    return;
  }
  {
    std::lock_guard lock(current_mutex);
    if (current == conn) current.reset();
  }
  logger::Error("[on conn close]: Tls Tcp connection disconnected ~");
}

}  // namespace

Status ConnectMgmServer() {
  StopTcpConnection();
  auto status = connectTcpServer();
  if (!status.ok()) {
    state::MgmChannelState.Update(ConnectionState::Failed);
    return utils::ThrowError("[MgmChannel]: connect tcp server failed.");
  }
  return Ok();
}

void StopTcpConnection() {
  state::MgmChannelState.Update(ConnectionState::Disconnected);
  std::shared_ptr<TlsConn> conn;
  {
    std::lock_guard lock(current_mutex);
    conn = std::exchange(current, nullptr);
  }
  if (!conn) {
    logger::Info("[stop tcp connection]: current tls conn is null, do nothing");
    return;
  }
  conn->Close();
}

Status writeTcpMessage(std::string_view body) {
  auto conn = Current();
  if (!conn) {
    return utils::ThrowError(
        "[write tcp data]: Cannot write message to tcp server ~ , current tls connection is null");
  }
  if (conn->InEngineThread()) return conn->WriteHere(body);
  return conn->Write(body);
}

bool HasCurrentConnection() { return Current() != nullptr; }

void SetChannelGiveUpHooks(ChannelGiveUpHooks hooks) {
  std::lock_guard lock(hooks_mutex);
  give_up_hooks = std::move(hooks);
}

}  // namespace brim::session
