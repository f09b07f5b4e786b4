#include "daemon/service/dns/local_dns.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/dns/handler.h"
#include "daemon/service/dns/message.h"
#include "platform/datagram.h"
#include "platform/thread_name.h"

namespace brim::dns {
namespace {

using state::ConnectionState;

// The resolver's own meanings of the state numbers.
constexpr auto kUnavailable = static_cast<ConnectionState>(0);
// The port is free to use and nothing is served; StartupLocalDNS starts from this state only.
constexpr auto kIdle = static_cast<ConnectionState>(1);
// Set once the socket is bound and the engine threads have been started.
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
  // The whole text must be a number from 1 to 65535: "5353" is taken, while "5353x", "0" and an
  // empty text fall back to 53.
  if (end == text || *end != '\0' || value < 1 || value > 65535) return 53;
  return static_cast<uint16_t>(value);
}

std::string Listening(const ResolverOptions& options) {
  return "listen udp " + options.listen_address + ":" + std::to_string(options.listen_port);
}

// A fresh UDP socket bound to the listening address of `options`.
Result<platform::DatagramSocket> Bind(const ResolverOptions& options) {
  auto address = platform::MakeSocketAddress(options.listen_address, options.listen_port);
  if (!address) return MakeError("invalid listening address " + options.listen_address);
  return platform::DatagramSocket::Bind(*address);
}

using observer::NextUnlessStopped;

}  // namespace

// One run of the resolver: its socket and the one thread serving it. Every query, local or
// forwarded, is handled on that thread from start to end: no hand-off, no lock on the way.
struct Resolver::Server {
  explicit Server(const Resolver& owner) : owner(owner) {}
  ~Server() {
    RequestStop();
    if (thread.joinable()) thread.join();  // pending exchanges are dropped with their sockets
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the serving loop close its socket and end.
  void RequestStop() {
    stopping.store(true);
    if (wake.is_open()) (void)wake.Send(std::span<const uint8_t>(kWakeByte));
  }

  // The serving loop, until stopped or its socket fails.
  void Serve();

  const Resolver& owner;
  platform::DatagramSocket socket;  // the listening socket: the serving thread's once it runs
  platform::DatagramSocket wake;    // connected to itself; a datagram wakes the loop
  std::atomic<bool> stopping{false};
  std::promise<Status> ended;  // the serving loop is over, with how its socket closed
  std::shared_future<Status> ended_future = ended.get_future().share();
  uint16_t port = 0;
  std::thread thread;

 private:
  static constexpr std::array<uint8_t, 1> kWakeByte = {0};
  static constexpr int32_t kNoSlot = -1;
  // Fixed positions in the readable set; the exchanges' sockets follow.
  static constexpr size_t kWakeAt = 0;
  static constexpr size_t kListenAt = 1;
  static constexpr size_t kFirstExchange = 2;

  // One forwarded query: each server in turn from a fresh socket, until one gives a reply that
  // answers this very query. Slots are reused, and with them their buffers.
  struct Exchange {
    platform::DatagramSocket socket;
    platform::SocketAddress asker;
    platform::SocketAddress target;
    Decision decision;
    std::vector<uint8_t> query;
    size_t next_server = 0;
    std::chrono::steady_clock::time_point deadline;
    int32_t earlier = kNoSlot;  // the list of attempts by deadline
    int32_t later = kNoSlot;
    size_t position = 0;  // in `readable`
  };

  void Query(std::span<const uint8_t> bytes, const platform::SocketAddress& from);
  void Reply(std::span<const uint8_t> bytes, const platform::SocketAddress& to) const;
  void TryNext(int32_t slot);
  void Failed(int32_t slot, const std::string& server, const std::string& reason);
  void Finish(int32_t slot);
  void ReadReply(int32_t slot);
  void Expire(std::chrono::steady_clock::time_point now);
  void Unlink(int32_t slot);
  std::chrono::milliseconds NextTimeout(std::chrono::steady_clock::time_point now) const;

  platform::ReadableSet readable;
  std::vector<Exchange> exchanges;
  std::vector<int32_t> free_slots;
  std::vector<int32_t> slot_at;  // readable-set position - kFirstExchange -> slot
  size_t active = 0;
  bool full_logged = false;
  int32_t first_due = kNoSlot;
  int32_t last_due = kNoSlot;
  // A whole datagram, so an oversized one is seen as such rather than cut short; one byte more
  // than a message for upstream replies, so a longer one shows as such. Not zeroed.
  std::unique_ptr<uint8_t[]> datagram = std::make_unique_for_overwrite<uint8_t[]>(kDatagramSize);
  std::unique_ptr<uint8_t[]> reply = std::make_unique_for_overwrite<uint8_t[]>(kReplyBuffer);
};

namespace {

// How long the loop sleeps with nothing due: a stop is seen by then even if its wake is lost.
constexpr auto kIdleWait = std::chrono::milliseconds(500);

void LogRecovered(const char* what) {
  logger::ErrorIn(logger::Subsystem::kDns,
                  "local dns服务出现了意外退出handlerFunc() recover:", what);
}

}  // namespace

void Resolver::Server::Serve() {
  readable.Add(wake);
  readable.Add(socket);
  // Reserved up front, so a slot never moves and the books never grow while a query is handled.
  exchanges.reserve(owner.options_.max_in_flight);
  slot_at.reserve(owner.options_.max_in_flight);
  free_slots.reserve(owner.options_.max_in_flight);
  std::string failure;
  while (!stopping.load()) {
    const auto before = std::chrono::steady_clock::now();
    auto ready = readable.Wait(NextTimeout(before));
    if (!ready) {
      failure = ready.message();
      break;
    }
    if (stopping.load()) break;
    try {
      // Downwards, so a removal moves an entry already looked at into the free place.
      for (size_t position = readable.size(); position-- > kFirstExchange;) {
        if (position < readable.size() && readable.Readable(position)) {
          ReadReply(slot_at[position - kFirstExchange]);
        }
      }
      Expire(std::chrono::steady_clock::now());
      if (readable.Readable(kListenAt)) {
        platform::SocketAddress from;
        const platform::IoOutcome got =
            socket.ReceiveFrom(std::span<uint8_t>(datagram.get(), kDatagramSize), from);
        if (got.io == platform::Io::kFailed) {
          failure = platform::IoErrorText(got.code);
          break;
        }
        if (got.io == platform::Io::kDone) {
          Query(std::span<const uint8_t>(datagram.get(), got.size), from);
        }
      }
    } catch (const std::exception& e) {
      LogRecovered(e.what());
    } catch (...) {
      LogRecovered("unknown failure");
    }
    if (readable.Readable(kWakeAt)) {
      platform::SocketAddress from;
      std::array<uint8_t, 1> byte{};
      (void)wake.ReceiveFrom(byte, from);
    }
  }
  if (failure.empty()) {
    logger::Info("关闭local dns服务成功。");
  } else {
    logger::ErrorIn(logger::Subsystem::kDns,
                    "local dns服务出现了意外退出ActivateAndServe error:", failure);
    SetLocalDnsState(kIdle);
  }
  // Exchanges still waiting are dropped; their askers time out.
  exchanges.clear();
  ended.set_value(socket.Close());
}

std::chrono::milliseconds Resolver::Server::NextTimeout(
    std::chrono::steady_clock::time_point now) const {
  if (first_due == kNoSlot) return kIdleWait;
  const auto left = exchanges[static_cast<size_t>(first_due)].deadline - now;
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kIdleWait);
}

void Resolver::Server::Reply(std::span<const uint8_t> bytes,
                             const platform::SocketAddress& to) const {
  const platform::IoOutcome sent = socket.SendTo(bytes, to);
  if (sent.io != platform::Io::kDone) {
    logger::ErrorIn(logger::Subsystem::kDns, "向客户端响应dns解析结果错误：",
                    platform::IoErrorText(sent.code));
  }
}

void Resolver::Server::Query(std::span<const uint8_t> bytes, const platform::SocketAddress& from) {
  QueryContext context;
  context.app_domains = state::AppDomains.Value();
  context.server_address = state::ServerAddress.Get();
  context.vpn_server_ip = state::VpnServerIp.Value();
  context.vpn_state = state::VpnState.Value();
  context.upstream = owner.UpstreamServers();
  if (!owner.options_.default_servers.empty()) {
    context.default_servers = &owner.options_.default_servers;
  }
  Decision decision = decideQuery(bytes, context);
  for (const auto& note : decision.notes) logger::Log(note.level, note.text);
  switch (decision.verdict) {
    case Verdict::kDrop:
      return;
    case Verdict::kAnswer:
      Reply(decision.reply, from);
      return;
    case Verdict::kForward:
      break;
  }
  if (active >= owner.options_.max_in_flight) {
    if (!std::exchange(full_logged, true)) {
      logger::ErrorIn(logger::Subsystem::kDns, "local dns: too many queries in flight, dropping: ",
                      owner.options_.max_in_flight);
    }
    return;
  }
  full_logged = false;
  int32_t slot = kNoSlot;
  if (!free_slots.empty()) {
    slot = free_slots.back();
    free_slots.pop_back();
  } else {
    slot = static_cast<int32_t>(exchanges.size());
    exchanges.emplace_back();
  }
  Exchange& exchange = exchanges[static_cast<size_t>(slot)];
  exchange.asker = from;
  exchange.decision = std::move(decision);
  exchange.query.assign(bytes.begin(), bytes.end());
  exchange.next_server = 0;
  ++active;
  TryNext(slot);
}

void Resolver::Server::TryNext(int32_t slot) {
  Exchange& exchange = exchanges[static_cast<size_t>(slot)];
  // Bounded by the list: every turn takes the next server or ends the exchange.
  while (exchange.next_server < exchange.decision.servers.size()) {
    const std::string& server = exchange.decision.servers[exchange.next_server++];
    auto target = platform::MakeSocketAddress(server, owner.options_.upstream_port);
    if (!target || server.find(':') != std::string::npos) {
      Failed(slot, server, "invalid dns server address " + server);
      continue;
    }
    // A fresh socket on a random ephemeral port per attempt; being connected, it is handed
    // datagrams of that server only.
    auto opened = platform::DatagramSocket::Connect(*target);
    if (!opened) {
      Failed(slot, server, opened.message());
      continue;
    }
    const platform::IoOutcome sent = opened->Send(exchange.query);
    if (sent.io != platform::Io::kDone) {
      Failed(slot, server, platform::IoErrorText(sent.code));
      continue;
    }
    exchange.socket = std::move(*opened);
    exchange.target = *target;
    exchange.deadline =
        std::chrono::steady_clock::now() + timing::Scaled(owner.options_.exchange_timeout);
    // Every attempt waits as long, so the newest is due last.
    exchange.earlier = last_due;
    exchange.later = kNoSlot;
    if (last_due != kNoSlot) exchanges[static_cast<size_t>(last_due)].later = slot;
    last_due = slot;
    if (first_due == kNoSlot) first_due = slot;
    exchange.position = readable.size();
    readable.Add(exchange.socket);
    slot_at.push_back(slot);
    return;
  }
  ++owner.unanswered_;  // nobody answered: the asker times out; the owner only counts it
  Finish(slot);
}

void Resolver::Server::Failed(int32_t slot, const std::string& server, const std::string& reason) {
  if (exchanges[static_cast<size_t>(slot)].decision.to_gateway) {
    logger::ErrorIn(logger::Subsystem::kDns, "请求网关dns【", server, "】服务器，解析【",
                    exchanges[static_cast<size_t>(slot)].decision.name, "】域名错误：", reason);
  }
}

void Resolver::Server::Unlink(int32_t slot) {
  Exchange& exchange = exchanges[static_cast<size_t>(slot)];
  if (!exchange.socket.is_open()) return;  // between attempts: in neither list
  if (exchange.earlier != kNoSlot) {
    exchanges[static_cast<size_t>(exchange.earlier)].later = exchange.later;
  } else {
    first_due = exchange.later;
  }
  if (exchange.later != kNoSlot) {
    exchanges[static_cast<size_t>(exchange.later)].earlier = exchange.earlier;
  } else {
    last_due = exchange.earlier;
  }
  exchange.earlier = exchange.later = kNoSlot;
  const size_t position = exchange.position;
  const size_t last = readable.size() - 1;
  readable.RemoveSwap(position);
  const int32_t moved = slot_at[last - kFirstExchange];
  slot_at[position - kFirstExchange] = moved;
  exchanges[static_cast<size_t>(moved)].position = position;
  slot_at.pop_back();
  (void)exchange.socket.Close();
}

void Resolver::Server::Finish(int32_t slot) {
  Unlink(slot);
  --active;
  free_slots.push_back(slot);
}

void Resolver::Server::ReadReply(int32_t slot) {
  Exchange& exchange = exchanges[static_cast<size_t>(slot)];
  platform::SocketAddress from;
  const platform::IoOutcome got =
      exchange.socket.ReceiveFrom(std::span<uint8_t>(reply.get(), kReplyBuffer), from);
  if (got.io == platform::Io::kWouldBlock) return;
  if (got.io == platform::Io::kFailed) {
    const std::string& server = exchange.decision.servers[exchange.next_server - 1];
    Unlink(slot);
    Failed(slot, server, platform::IoErrorText(got.code));
    TryNext(slot);
    return;
  }
  std::span<const uint8_t> bytes(reply.get(), got.size);
  // Anything but the reply to this query from the server it went to is ignored, and the wait
  // goes on until the deadline.
  if (!(from == exchange.target) || got.size > kMessageSize ||
      !AnswersQuestion(bytes, exchange.decision.id, exchange.decision.question)) {
    return;
  }
  Reply(bytes, exchange.asker);
  Finish(slot);
}

void Resolver::Server::Expire(std::chrono::steady_clock::time_point now) {
  // Bounded: a new attempt is due after `now`, so each exchange is looked at once.
  while (first_due != kNoSlot && exchanges[static_cast<size_t>(first_due)].deadline <= now) {
    const int32_t slot = first_due;
    const Exchange& exchange = exchanges[static_cast<size_t>(slot)];
    const std::string& server = exchange.decision.servers[exchange.next_server - 1];
    Unlink(slot);
    Failed(slot, server, "i/o timeout");
    TryNext(slot);
  }
}

ResolverOptions ResolverOptions::Defaults() {
  // Read once per process; later changes to the environment variable have no effect.
  static const uint16_t port = PortFromEnvironment();
  ResolverOptions options;
  options.listen_port = port;
  options.is_windows7 = [] { return machineid::GetOSVersion() == "7"; };
  return options;
}

// Writes both forms of the state together: StartupLocalDNS checks LocalDnsStateCode, while
// LocalDnsState carries the update. Changing one alone would let them disagree.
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
    auto probe = Bind(options_);
    if (!probe) {
      logger::ErrorIn(logger::Subsystem::kDns, "本机的53端口尝试监听失败，可能是被占用，错误信息：",
                      Listening(options_), ": ", probe.message());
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

// The port actually bound, or 0 without a server. A run whose serving ended by itself still
// reports its port until it is stopped or replaced.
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
  auto bound = Bind(options_);
  if (!bound) {
    SetLocalDnsState(kUnavailable);
    logger::ErrorIn(logger::Subsystem::kDns, "dns服务启动失败，错误信息：", Listening(options_),
                    ": ", bound.message());
    return false;
  }
  auto wake = platform::DatagramSocket::Loopback();
  auto local = bound->LocalAddress();
  if (!wake || !local) {
    SetLocalDnsState(kUnavailable);
    logger::ErrorIn(logger::Subsystem::kDns, "dns服务启动失败，错误信息：",
                    wake ? local.message() : wake.message());
    return false;
  }
  server->socket = std::move(*bound);
  server->wake = std::move(*wake);
  server->port = local->Port();
  server->thread = std::thread([s = server.get()] {
    platform::NameThisThread("local dns");
    s->Serve();
  });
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
  server->RequestStop();
  // The serving loop closes its socket, logs so and ends.
  Status closed;
  if (server->ended_future.wait_for(kStopWait) == std::future_status::ready) {
    closed = server->ended_future.get();
  }
  server.reset();
  if (!closed) {
    logger::ErrorIn(logger::Subsystem::kDns, "local dns服务器关闭失败：", closed.message());
  } else {
    logger::Info("local dns服务器关闭成功。");
  }
  SetLocalDnsState(kIdle);
}

}  // namespace brim::dns
