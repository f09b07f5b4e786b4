#include "daemon/service/dns/local_dns.h"

#include <array>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/dns/handler.h"
#include "daemon/service/dns/message.h"
#include "platform/thread_name.h"

namespace brim::dns {
namespace {

using asio::ip::udp;
using state::ConnectionState;

// The resolver's own meanings of the state numbers.
constexpr auto kUnavailable = static_cast<ConnectionState>(0);
constexpr auto kIdle = static_cast<ConnectionState>(1);
constexpr auto kRunning = static_cast<ConnectionState>(2);

// A whole UDP datagram, so an oversized one is seen as such rather than cut short.
constexpr std::size_t kDatagramSize = 65536;
// An upstream reply longer than a message is ignored; reading one byte more shows it.
constexpr std::size_t kReplyBuffer = kMessageSize + 1;
// How long a stop waits for the serving loop to notice its closed socket.
constexpr auto kStopWait = std::chrono::seconds(5);

uint16_t PortFromEnvironment() {
  const char* text = std::getenv("BRIM_LOCAL_DNS_PORT");
  if (text == nullptr) return 53;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 65535) return 53;
  return static_cast<uint16_t>(value);
}

std::string Listening(const ResolverOptions& options) {
  return "listen udp " + options.listen_address + ":" + std::to_string(options.listen_port);
}

// Binds a fresh UDP socket to the listening address of `options`.
asio::error_code Bind(udp::socket& socket, const ResolverOptions& options) {
  asio::error_code ec;
  auto address = asio::ip::make_address(options.listen_address, ec);
  if (ec) return ec;
  socket.open(address.is_v4() ? udp::v4() : udp::v6(), ec);
  if (ec) return ec;
  socket.bind(udp::endpoint(address, options.listen_port), ec);
  if (ec) {
    asio::error_code ignored;
    socket.close(ignored);
  }
  return ec;
}

using observer::NextUnlessStopped;

}  // namespace

// One run of the resolver: its socket, the I/O engine and the threads running it.
struct Resolver::Server {
  explicit Server(const Resolver& owner)
      : owner(owner),
        strand(asio::make_strand(io)),
        socket(strand),
        work(asio::make_work_guard(io)) {}
  ~Server() {
    io.stop();
    workers.clear();  // joins; pending exchanges are dropped with the engine
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sends `reply` to `to` from the listening socket.
  void Reply(std::shared_ptr<const std::vector<uint8_t>> reply, const udp::endpoint& to) {
    asio::dispatch(strand, [this, reply = std::move(reply), to] {
      if (!socket.is_open()) return;
      asio::error_code ec;
      socket.send_to(asio::buffer(*reply), to, 0, ec);
      if (ec)
        logger::ErrorIn(logger::Subsystem::kDns, "向客户端响应dns解析结果错误：", ec.message());
    });
  }

  // The serving loop, on `strand`: one datagram at a time, each handed on to the engine.
  void Receive();
  // One query, on whichever engine thread is free.
  void handlerFunc(const std::shared_ptr<const std::vector<uint8_t>>& query,
                   const udp::endpoint& from);

  const Resolver& owner;
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand;
  udp::socket socket;  // used on `strand` only
  udp::endpoint sender;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kDatagramSize);
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::promise<void> ended;  // the serving loop is over
  std::shared_future<void> ended_future = ended.get_future().share();
  uint16_t port = 0;
  std::vector<std::jthread> workers;  // last: joined before the rest goes
};

namespace {

// One forwarded query: each server in turn from a fresh socket, until one gives a reply that
// answers this very query.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Deliver = std::function<void(std::shared_ptr<const std::vector<uint8_t>>)>;

  Exchange(asio::io_context& io, Decision decision,
           std::shared_ptr<const std::vector<uint8_t>> query, uint16_t port,
           std::chrono::milliseconds timeout, Deliver deliver)
      : strand_(asio::make_strand(io)),
        socket_(strand_),
        timer_(strand_),
        decision_(std::move(decision)),
        query_(std::move(query)),
        port_(port),
        timeout_(timeout),
        deliver_(std::move(deliver)) {}

  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->TryNext(); });
  }

 private:
  void TryNext() {
    if (next_ >= decision_.servers.size()) return;  // nobody answered: the asker times out
    const std::string& server = decision_.servers[next_++];
    ++attempt_;
    timed_out_ = false;
    asio::error_code ec;
    socket_.close(ec);
    auto address = asio::ip::make_address_v4(server, ec);
    if (ec) return Failed(server, "invalid dns server address " + server);
    target_ = udp::endpoint(address, port_);
    // A fresh socket on an ephemeral port per attempt; connecting also keeps the kernel from
    // handing us datagrams of other sources.
    socket_.open(udp::v4(), ec);
    if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (!ec) socket_.connect(target_, ec);
    if (ec) return Failed(server, ec.message());
    timer_.expires_after(timing::Scaled(timeout_));
    timer_.async_wait([self = shared_from_this(), attempt = attempt_](const asio::error_code& e) {
      if (e || attempt != self->attempt_) return;
      self->timed_out_ = true;
      asio::error_code ignored;
      self->socket_.cancel(ignored);
    });
    socket_.async_send(asio::buffer(*query_), [self = shared_from_this(), server](
                                                  const asio::error_code& e, std::size_t) {
      if (e) return self->Failed(server, self->timed_out_ ? "i/o timeout" : e.message());
      self->Receive(server);
    });
  }

  void Receive(const std::string& server) {
    socket_.async_receive_from(
        asio::buffer(buffer_.get(), kReplyBuffer), from_,
        [self = shared_from_this(), server](const asio::error_code& e, std::size_t n) {
          if (e) return self->Failed(server, self->timed_out_ ? "i/o timeout" : e.message());
          std::span<const uint8_t> reply(self->buffer_.get(), n);
          // Anything but the reply to this query from the server it went to is ignored, and the
          // wait goes on until the deadline.
          if (self->from_ != self->target_ || n > kMessageSize ||
              !AnswersQuestion(reply, self->decision_.id, self->decision_.question)) {
            return self->Receive(server);
          }
          self->timer_.cancel();
          asio::error_code ignored;
          self->socket_.close(ignored);
          self->deliver_(std::make_shared<const std::vector<uint8_t>>(reply.begin(), reply.end()));
        });
  }

  void Failed(const std::string& server, const std::string& reason) {
    timer_.cancel();
    if (decision_.to_gateway) {
      logger::ErrorIn(logger::Subsystem::kDns, "请求网关dns【", server, "】服务器，解析【",
                      decision_.name, "】域名错误：", reason);
    }
    TryNext();
  }

  asio::strand<asio::io_context::executor_type> strand_;
  udp::socket socket_;
  asio::steady_timer timer_;
  Decision decision_;
  std::shared_ptr<const std::vector<uint8_t>> query_;
  uint16_t port_;
  std::chrono::milliseconds timeout_;
  Deliver deliver_;
  std::size_t next_ = 0;
  uint64_t attempt_ = 0;
  bool timed_out_ = false;
  udp::endpoint target_;
  udp::endpoint from_;
  // One byte more than a message may have, so a longer reply shows as such; not zeroed, since
  // every query has one.
  std::unique_ptr<uint8_t[]> buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kReplyBuffer);
};

// Runs the engine until it is stopped; a failure escaping a handler does not end the thread.
void RunEngine(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logger::ErrorIn(logger::Subsystem::kDns,
                      "local dns服务出现了意外退出handlerFunc() recover:", e.what());
    } catch (...) {
      logger::ErrorIn(logger::Subsystem::kDns,
                      "local dns服务出现了意外退出handlerFunc() recover:", "unknown failure");
    }
  }
}

}  // namespace

ResolverOptions ResolverOptions::Defaults() {
  static const uint16_t port = PortFromEnvironment();
  ResolverOptions options;
  options.listen_port = port;
  options.is_windows7 = [] { return machineid::GetOSVersion() == "7"; };
  return options;
}

void SetLocalDnsState(ConnectionState value) {
  state::LocalDnsStateCode.Set(value);
  state::LocalDnsState.Update(value);
}

Resolver::Resolver(tasks::Spawner spawn, ResolverOptions options)
    : spawn_(std::move(spawn)),
      options_(std::move(options)),
      upstream_(std::make_shared<Upstream>()) {
  upstream_->servers = std::make_shared<const std::vector<std::string>>();
}

Resolver::~Resolver() { Shutdown(); }

void Resolver::Shutdown() {
  upstream_->stop.request_stop();
  std::lock_guard lock(mutex_);
  server_.reset();
}

void Resolver::CheckLocalDNS() {
  if (!options_.is_windows7 || !options_.is_windows7()) return;
  {
    std::lock_guard lock(mutex_);
    asio::io_context io;
    udp::socket probe(io);
    asio::error_code ec = Bind(probe, options_);
    if (ec) {
      logger::ErrorIn(logger::Subsystem::kDns, "本机的53端口尝试监听失败，可能是被占用，错误信息：",
                      Listening(options_), ": ", ec.message());
      SetLocalDnsState(kUnavailable);
    } else {
      SetLocalDnsState(kIdle);
      logger::Info("本机的53端口尝试监听成功，可以启动local dns服务。");
    }
    if (std::exchange(watching_, true) || !spawn_) return;
  }  // the probe's port is free again
  // Observed from here, so a change made before the task runs is not missed.
  auto changes = state::InterfaceDnsBackup.Observe();
  (void)spawn_("dns watcher", [upstream = upstream_,
                               changes = std::move(changes)](const std::stop_token& stop) mutable {
    platform::NameThisThread("dns watcher");
    RunDNSServerWatcher(*upstream, std::move(changes), stop);
  });
}

void Resolver::RunDNSServerWatcher(Upstream& upstream,
                                   observer::Stream<state::InterfaceDnsMap> changes,
                                   const std::stop_token& stop) {
  logger::Info("Watching DNS server address state.");
  // Ends with the owner's stop or with the resolver, whichever comes first.
  std::stop_source either;
  std::stop_callback owner_stop(stop, [&either] { either.request_stop(); });
  std::stop_callback resolver_end(upstream.stop.get_token(), [&either] { either.request_stop(); });
  while (auto next = NextUnlessStopped(changes, either.get_token())) {
    const auto& saved = *next;
    if (!saved || saved->empty()) continue;
    std::vector<std::string> servers;
    for (const auto& [index, info] : *saved) {
      for (const std::string* dns : {&info.DNS1, &info.DNS2}) {
        if (!dns->empty() && *dns != "127.0.0.1") servers.push_back(*dns);
      }
    }
    if (servers.empty()) continue;
    auto fresh = std::make_shared<const std::vector<std::string>>(std::move(servers));
    std::lock_guard lock(upstream.mutex);
    upstream.servers = std::move(fresh);
  }
}

std::shared_ptr<const std::vector<std::string>> Resolver::UpstreamServers() const {
  std::lock_guard lock(upstream_->mutex);
  return upstream_->servers;
}

uint16_t Resolver::port() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->port : 0;
}

bool Resolver::StartupLocalDNS() {
  std::lock_guard lock(mutex_);
  ConnectionState current = state::LocalDnsStateCode.Get();
  if (current != kIdle) {
    logger::Info("local dns服务启动失败，当前local dns服务状态为：", current);
    return false;
  }
  server_.reset();  // a run whose serving ended by itself still holds its socket
  auto server = std::make_shared<Server>(*this);
  asio::error_code ec = Bind(server->socket, options_);
  if (ec) {
    SetLocalDnsState(kUnavailable);
    logger::ErrorIn(logger::Subsystem::kDns, "dns服务启动失败，错误信息：", Listening(options_),
                    ": bind: ", ec.message());
    return false;
  }
  server->port = server->socket.local_endpoint(ec).port();
  asio::post(server->strand, [s = server.get()] { s->Receive(); });
  int workers = options_.workers < 1 ? 1 : options_.workers;
  for (int i = 0; i < workers; ++i) {
    server->workers.emplace_back([s = server.get()] {
      platform::NameThisThread("local dns");
      RunEngine(s->io);
    });
  }
  server_ = std::move(server);
  logger::Info("local dns服务启动成功。");
  SetLocalDnsState(kRunning);
  return true;
}

void Resolver::StopLocalDNS() {
  std::lock_guard lock(mutex_);
  if (!server_) {
    logger::ErrorIn(logger::Subsystem::kDns, "关闭dns服务时出现了错误，进行recover操作:",
                    "the local dns server is not running");
    return;
  }
  std::shared_ptr<Server> server = std::move(server_);
  std::promise<asio::error_code> closed;
  auto outcome = closed.get_future();
  asio::post(server->strand, [s = server.get(), &closed] {
    asio::error_code ec;
    s->socket.close(ec);
    closed.set_value(ec);
  });
  asio::error_code ec = outcome.get();
  // The serving loop sees its socket closed and logs so; then the engine ends.
  (void)server->ended_future.wait_for(kStopWait);
  server.reset();
  if (ec) {
    logger::ErrorIn(logger::Subsystem::kDns, "local dns服务器关闭失败：", ec.message());
  } else {
    logger::Info("local dns服务器关闭成功。");
  }
  SetLocalDnsState(kIdle);
}

void Resolver::Server::Receive() {
  socket.async_receive_from(
      asio::buffer(buffer), sender, [this](const asio::error_code& ec, std::size_t n) {
        if (ec) {
          if (ec == asio::error::operation_aborted || !socket.is_open()) {
            logger::Info("关闭local dns服务成功。");
          } else {
            logger::ErrorIn(logger::Subsystem::kDns,
                            "local dns服务出现了意外退出ActivateAndServe error:", ec.message());
            SetLocalDnsState(kIdle);
          }
          ended.set_value();
          return;
        }
        auto query = std::make_shared<const std::vector<uint8_t>>(
            buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        asio::post(io, [this, query, from = sender] { handlerFunc(query, from); });
        Receive();
      });
}

void Resolver::Server::handlerFunc(const std::shared_ptr<const std::vector<uint8_t>>& query,
                                   const udp::endpoint& from) {
  try {
    QueryContext context;
    context.app_domains = state::AppDomains.Value();
    context.server_address = state::ServerAddress.Get();
    context.vpn_server_ip = state::VpnServerIp.Value();
    context.vpn_state = state::VpnState.Value();
    context.upstream = owner.UpstreamServers();
    if (!owner.options_.default_servers.empty()) {
      context.default_servers = &owner.options_.default_servers;
    }
    Decision decision = decideQuery(*query, context);
    for (const auto& note : decision.notes) logger::Log(note.level, note.text);
    switch (decision.verdict) {
      case Verdict::kDrop:
        return;
      case Verdict::kAnswer:
        Reply(std::make_shared<const std::vector<uint8_t>>(std::move(decision.reply)), from);
        return;
      case Verdict::kForward: {
        auto exchange = std::make_shared<Exchange>(
            io, std::move(decision), query, owner.options_.upstream_port,
            owner.options_.exchange_timeout,
            [this, from](std::shared_ptr<const std::vector<uint8_t>> reply) {
              Reply(std::move(reply), from);
            });
        exchange->Start();
        return;
      }
    }
  } catch (const std::exception& e) {
    logger::ErrorIn(logger::Subsystem::kDns,
                    "local dns服务出现了意外退出handlerFunc() recover:", e.what());
  }
}

}  // namespace brim::dns
