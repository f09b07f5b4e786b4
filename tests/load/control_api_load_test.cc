// The control API under load, in process, over real mutual TLS on 127.0.0.1: steady unary calls
// beside a hundred clients following the user-state and tunnel-state streams, then connection
// churn and streams dropped without a goodbye. What the process holds must not grow: the heap in
// the allocator's own account, its own threads and its descriptors; gRPC's thread pools stay
// within their bounds and stop growing. BRIM_SOAK=1 runs the long form.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <grpc/support/cpu.h>
#include <grpcpp/grpcpp.h>

// Sanitizer builds use the sanitizer's allocator, which keeps its own account.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRIM_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRIM_SANITIZER_ALLOCATOR 1
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/constant/constant.h"
#include "daemon/logger/logger.h"
#include "daemon/protocol/client/client.grpc.pb.h"
#include "daemon/service/client/grpc_server.h"
#include "daemon/service/client/heap_profile.h"
#include "daemon/service/state/state.h"
#include "tests/support/eventually.h"
#include "tests/support/test_pki.h"

#ifdef BRIM_SANITIZER_ALLOCATOR
// The sanitizer runtime's own account (declared here: GCC ships no allocator_interface.h).
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace brim::load {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using constant::ConnectionState;
using constant::UserLoginState;
using testsupport::CertSpec;
using testsupport::Pem;

struct Profile {
  std::chrono::seconds duration;
  int churn_cycles;
  int drop_watchers;
};

bool Soak() {
  const char* value = std::getenv("BRIM_SOAK");
  return value != nullptr && std::string(value) == "1";
}

Profile CurrentProfile() {
  if (Soak()) return {60s, 1000, 200};
  return {5s, 300, 50};
}

constexpr int kUnaryRate = 1000;  // calls per second, all callers together
constexpr int kUnaryCallers = 8;  // threads, two per channel
constexpr int kUnaryChannels = 4;
constexpr int kWatchClients = 100;
constexpr int kPublishRate = 20;  // updates per second to each property
constexpr int kDropRounds = 5;
constexpr auto kWarmUp = 2s;
// Bound on waiting for released connections, threads and memory; a leak never settles.
constexpr auto kSettle = 15s;
// What the heap may hold above an earlier level once the calls are gone (frees gRPC defers, its
// caches) or while they run at a steady rate. A leak adds up with every call or watcher: a few
// hundred bytes each exceed it within a run.
constexpr int64_t kHeapSlack = int64_t{512} * 1024;

// gRPC's thread pools, by the name /proc shows (cut to 15 bytes), and the most threads each
// keeps on this machine: their sizes follow the processors gRPC counts (a CPU mask does not
// change that count), not our code. A thread of any other name is the process's own: ours are
// named through the task seam.
struct Pool {
  const char* name;
  long bound;
  // Starts threads as work comes and keeps them up to its bound: it may grow in any round.
  bool kept_up_to_bound = false;
};

std::vector<Pool> GrpcPools() {
  const long cores = static_cast<long>(gpr_cpu_num_cores());
  // The event engine keeps this many and starts one more a second while work waits; those go
  // after 30 s without work. The bound is room for bursts, not gRPC's: a thread that blocks is
  // replaced once a second, so such a leak passes it within a run.
  const long reserve = std::clamp(cores, 2L, 32L);
  return {
      {"default-executo", 2 * cores, true},
      {"resolver-execut", 2 * cores, true},
      {"event_engine", std::max(2 * reserve, reserve + 8)},
      // The callback API's pollers: a fixed number, while a callback completion queue lives.
      {"nexting_thread", std::clamp(cores / 2, 2L, 16L)},
      // Timer threads: another starts only while every one runs timers at once; a callback
      // that blocked one would make the pool grow with each. Seen at 3 under load.
      {"grpc_global_tim", 8},
      {"timer_manager", 1},  // one per event engine
      // The sync server's two pollers at most, and a thread per unary call in flight.
      {"grpcpp_sync_ser", 2 + kUnaryCallers},
  };
}

// Figures of the process itself (the server and the clients share it).
struct Sample {
  double at_s = 0;
  long rss_kb = 0;  // reported only: the allocator keeps pages a burst freed
  // What the allocator has handed out and not had back: the memory the process holds.
  int64_t heap_bytes = 0;
  long threads = 0;
  long own_threads = 0;               // not in gRPC's pools
  std::map<std::string, long> pools;  // gRPC's pools by name
  long fds = 0;
};

long CountEntries(const char* dir) {
  long count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

std::map<std::string, int> ThreadNameCounts() {
  std::map<std::string, int> names;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  return names;
}

// Socket inode -> "local->remote state" from the kernel's TCP tables, to tell which end of
// which connection a held descriptor is.
std::map<std::string, std::string> TcpSocketsByInode() {
  std::map<std::string, std::string> sockets;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto port = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos
                   ? address
                   : std::to_string(std::stoul(address.substr(colon + 1), nullptr, 16));
      };
      sockets[inode] = port(local) + "->" + port(remote) + " state " + state;
    }
  }
  return sockets;
}

// Local and peer port of a socket the kernel no longer lists (its connection has ended).
std::string SocketEnds(int fd) {
  const auto port_of = [](const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
      return std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port));
    }
    if (address.ss_family == AF_INET6) {
      return std::to_string(ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port));
    }
    return std::string("family ") + std::to_string(address.ss_family);
  };
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof(local);
  socklen_t peer_size = sizeof(peer);
  std::string out = "local ";
  out +=
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 ? port_of(local) : "?";
  out += " peer ";
  out += getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0
             ? port_of(peer)
             : std::string("none (") + std::strerror(errno) + ")";
  return out;
}

// What each open descriptor is, for the message of a failed settle.
std::string DescribeDescriptors() {
  const auto sockets = TcpSocketsByInode();
  std::string out;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code link_error;
    std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
    if (target.rfind("socket:[", 0) == 0) {
      const auto found = sockets.find(target.substr(8, target.size() - 9));
      if (found != sockets.end()) {
        target += " tcp " + found->second;
      } else {
        target += " gone from the TCP table, " + SocketEnds(std::stoi(it->path().filename()));
      }
    }
    out += it->path().filename().string() + "=" + target + "; ";
  }
  return out;
}

// "name xN" per thread name, to tell a pool that grew from a thread left behind.
std::string ThreadNames() {
  std::string out;
  for (const auto& [name, count] : ThreadNameCounts()) {
    out += name + " x" + std::to_string(count) + "; ";
  }
  return out;
}

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Bytes in use by the program in the allocator's own account: tcmalloc's, or a sanitizer's
// (which counts what sits in its quarantine as freed).
std::optional<int64_t> HeapBytes() {
#ifdef BRIM_SANITIZER_ALLOCATOR
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const auto bytes = client::SamplingAllocatorBytesInUse();
  if (!bytes) return std::nullopt;
  return static_cast<int64_t>(*bytes);
#endif
}

Sample TakeSample(Clock::time_point origin) {
  const std::vector<Pool> pools = GrpcPools();
  Sample sample;
  sample.at_s = std::chrono::duration<double>(Clock::now() - origin).count();
  sample.rss_kb = RssKb();
  sample.heap_bytes = HeapBytes().value_or(0);
  for (const auto& pool : pools) sample.pools[pool.name] = 0;
  for (const auto& [name, count] : ThreadNameCounts()) {
    sample.threads += count;
    const auto pool = sample.pools.find(name);
    if (pool != sample.pools.end()) {
      pool->second += count;
    } else {
      sample.own_threads += count;
    }
  }
  sample.fds = CountEntries("/proc/self/fd");
  return sample;
}

// The pools above their bound, "" when none is.
std::string PoolsOverBound(const Sample& sample) {
  std::string out;
  for (const auto& pool : GrpcPools()) {
    const long count = sample.pools.at(pool.name);
    if (count > pool.bound) {
      out += std::string(pool.name) + " " + std::to_string(count) + " > " +
             std::to_string(pool.bound) + "; ";
    }
  }
  return out;
}

std::string PoolCounts(const Sample& sample) {
  std::string out;
  for (const auto& [name, count] : sample.pools) out += name + " " + std::to_string(count) + " ";
  return out;
}

std::string Describe(const Sample& sample) {
  return "heap " + std::to_string(sample.heap_bytes / 1024) + " kB, fds " +
         std::to_string(sample.fds) + ", own threads " + std::to_string(sample.own_threads) +
         ", gRPC's pools " + PoolCounts(sample);
}

// A value per position of the published sequence: repeats and jumps both occur, so a lost,
// merged or reordered update shows as a mismatch.
int SequenceValue(uint64_t index, uint64_t salt, int modulus) {
  uint64_t x = index * 0x9E3779B97F4A7C15ULL + salt;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 29;
  return static_cast<int>(x % static_cast<uint64_t>(modulus));
}

constexpr uint64_t kLoginSalt = 17;
constexpr uint64_t kTunnelSalt = 4242;

// Follows one state stream and checks every record against the published sequence as it comes,
// keeping nothing but counters, so the follower itself does not grow.
template <typename Msg>
class Follower final : public grpc::ClientReadReactor<Msg> {
 public:
  using Extract = int (*)(const Msg&);

  Follower(uint64_t salt, int modulus, Extract extract)
      : salt_(salt), modulus_(modulus), extract_(extract) {}

  grpc::ClientContext* context() { return &context_; }
  const google::protobuf::Empty* request() const { return &request_; }

  void Begin() {
    this->StartRead(&message_);
    this->StartCall();
  }

  // The server observes the property before it sends the initial metadata: from here on no
  // update can be missed.
  void OnReadInitialMetadataDone(bool ok) override { started_.store(ok); }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    const uint64_t index = received_.load();
    if (extract_(message_) != SequenceValue(index, salt_, modulus_)) mismatches_.fetch_add(1);
    received_.store(index + 1);
    this->StartRead(&message_);
  }

  void OnDone(const grpc::Status& status) override {
    std::lock_guard lock(mutex_);
    status_ = status;
    done_ = true;
    done_cv_.notify_all();
  }

  void Cancel() { context_.TryCancel(); }

  bool WaitDone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, limit, [this] { return done_; });
  }

  bool started() const { return started_.load(); }
  uint64_t received() const { return received_.load(); }
  uint64_t mismatches() const { return mismatches_.load(); }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  const uint64_t salt_;
  const int modulus_;
  const Extract extract_;
  grpc::ClientContext context_;
  google::protobuf::Empty request_;
  Msg message_;
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> mismatches_{0};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  grpc::Status status_;
};

using UserFollower = Follower<::client::UserState>;
using TunnelFollower = Follower<::client::TunnelState>;

class ControlApiLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HeapBytes().has_value()) << "this build's allocator keeps no account of its heap";
    dir_ = testsupport::MakeTempDir("brim-load");
    ca_ = testsupport::MakeCa("load ca");
    Pem server = testsupport::IssueCert(ca_, CertSpec{"127.0.0.1", {"localhost"}, {"127.0.0.1"}});
    client_ = testsupport::IssueCert(ca_, CertSpec{"load client", {}, {}, false, true});
    testsupport::WriteText(dir_ + "/ca.pem", ca_.cert);
    testsupport::WriteText(dir_ + "/server.pem", server.cert);
    testsupport::WriteText(dir_ + "/server.key", server.key);
    // The service's own log, at its usual level: every stream record writes a line.
    logger::ResetLoggerFile(dir_ + "/log/core.log", {});
    logger::SetLevel(logger::Level::kInfo);
    state::LoginState.Update(UserLoginState::Logout);
    state::VpnState.Update(ConnectionState::Disconnected);
    client::ServerConfig config;
    config.cert_dir = dir_;
    config.port = 0;
    auto started = client::StartGrpcServer(config);
    ASSERT_TRUE(started.ok()) << (started ? "" : started.message());
    server_ = std::move(*started);
    address_ = "127.0.0.1:" + std::to_string(server_->Port());
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
    server_.reset();
    logger::ResetToStderr();
    std::filesystem::remove_all(dir_);
  }

  // Its own connection: channels of one process otherwise share one.
  std::shared_ptr<grpc::Channel> NewChannel() const {
    grpc::SslCredentialsOptions options{ca_.cert, client_.key, client_.cert};
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(address_, grpc::SslCredentials(options), args);
  }

  grpc::Status GetUserState(::client::UserService::Stub& stub) const {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    google::protobuf::Empty empty;
    ::client::UserState reply;
    return stub.GetUserState(&context, empty, &reply);
  }

  // Polls, within kSettle, until descriptors and the process's own threads are back at (or
  // below) `base`, the heap within kHeapSlack of it, and each of gRPC's pools within its bound.
  static bool SettlesTo(const Sample& base, Sample* last) {
    const auto origin = Clock::now();
    return testsupport::Eventually(
        [&] {
          *last = TakeSample(origin);
          return last->fds <= base.fds && last->own_threads <= base.own_threads &&
                 last->heap_bytes <= base.heap_bytes + kHeapSlack && PoolsOverBound(*last).empty();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kSettle));
  }

  std::string dir_;
  Pem ca_;
  Pem client_;
  std::unique_ptr<client::RunningServer> server_;
  std::string address_;
};

// Calls at a fixed pace from one thread; a caller that falls behind catches up without
// sleeping, so the achieved rate shows whether the server kept up.
void PacedCalls(const std::function<grpc::Status()>& call, int rate, const std::atomic<bool>& stop,
                std::atomic<uint64_t>* ok, std::atomic<uint64_t>* errors) {
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
  auto next = Clock::now();
  while (!stop.load()) {
    std::this_thread::sleep_until(next);
    next += period;
    if (call().ok()) {
      ok->fetch_add(1);
    } else {
      errors->fetch_add(1);
    }
  }
}

TEST_F(ControlApiLoadTest, UnaryCallsAndStreamWatchersUnderSteadyLoad) {
  const Profile profile = CurrentProfile();
  ASSERT_TRUE(server_);

  // A hundred clients, each on its own connection, each following both streams.
  std::vector<std::shared_ptr<grpc::Channel>> watch_channels;
  std::vector<std::unique_ptr<::client::UserService::Stub>> user_stubs;
  std::vector<std::unique_ptr<::client::NetworkService::Stub>> network_stubs;
  std::vector<std::unique_ptr<UserFollower>> user_followers;
  std::vector<std::unique_ptr<TunnelFollower>> tunnel_followers;
  for (int i = 0; i < kWatchClients; ++i) {
    watch_channels.push_back(NewChannel());
    user_stubs.push_back(::client::UserService::NewStub(watch_channels.back()));
    network_stubs.push_back(::client::NetworkService::NewStub(watch_channels.back()));
    auto user = std::make_unique<UserFollower>(kLoginSalt, 4, [](const ::client::UserState& m) {
      return static_cast<int>(m.loginstate());
    });
    user_stubs.back()->async()->GetUserStateStream(user->context(), user->request(), user.get());
    user->Begin();
    user_followers.push_back(std::move(user));
    auto tunnel = std::make_unique<TunnelFollower>(
        kTunnelSalt, 6,
        [](const ::client::TunnelState& m) { return static_cast<int>(m.vpnstate()); });
    network_stubs.back()->async()->GetTunnelStateStream(tunnel->context(), tunnel->request(),
                                                        tunnel.get());
    tunnel->Begin();
    tunnel_followers.push_back(std::move(tunnel));
  }
  // Streams end when their callers leave, also when an assertion ends the test early: a
  // follower must not be destroyed while its call runs.
  struct EndCalls {
    std::vector<std::unique_ptr<UserFollower>>& users;
    std::vector<std::unique_ptr<TunnelFollower>>& tunnels;
    ~EndCalls() {
      for (auto& f : users) f->Cancel();
      for (auto& f : tunnels) f->Cancel();
      for (auto& f : users) EXPECT_TRUE(f->WaitDone(10s));
      for (auto& f : tunnels) EXPECT_TRUE(f->WaitDone(10s));
    }
  } end_calls{user_followers, tunnel_followers};
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return std::all_of(user_followers.begin(), user_followers.end(),
                           [](const auto& f) { return f->started(); }) &&
               std::all_of(tunnel_followers.begin(), tunnel_followers.end(),
                           [](const auto& f) { return f->started(); });
      },
      60s))
      << "not every watcher's stream started";

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls_ok{0};
  std::atomic<uint64_t> call_errors{0};
  std::vector<std::shared_ptr<grpc::Channel>> call_channels;
  std::vector<std::unique_ptr<::client::UserService::Stub>> call_stubs;
  for (int i = 0; i < kUnaryChannels; ++i) {
    call_channels.push_back(NewChannel());
    call_stubs.push_back(::client::UserService::NewStub(call_channels.back()));
    ASSERT_TRUE(GetUserState(*call_stubs.back()).ok());  // handshake before the clock starts
  }

  // Published only after every watcher observes: each must see the whole sequence.
  uint64_t published = 0;
  std::jthread publisher([&published, &stop] {
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / kPublishRate);
    auto next = Clock::now();
    while (!stop.load()) {
      std::this_thread::sleep_until(next);
      next += period;
      state::LoginState.Update(
          static_cast<UserLoginState>(SequenceValue(published, kLoginSalt, 4)));
      state::VpnState.Update(
          static_cast<ConnectionState>(SequenceValue(published, kTunnelSalt, 6)));
      ++published;
    }
  });

  const auto origin = Clock::now();
  std::vector<std::jthread> callers;
  for (int i = 0; i < kUnaryCallers; ++i) {
    auto* stub = call_stubs[i % kUnaryChannels].get();
    callers.emplace_back([this, stub, &stop, &calls_ok, &call_errors] {
      PacedCalls([this, stub] { return GetUserState(*stub); }, kUnaryRate / kUnaryCallers, stop,
                 &calls_ok, &call_errors);
    });
  }

  // Figures every half second; the first window starts after the warm-up.
  std::vector<Sample> samples;
  const auto end = origin + kWarmUp + profile.duration;
  uint64_t calls_at_warm = 0;
  auto measured_from = origin;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(500ms);
    if (calls_at_warm == 0 && Clock::now() >= origin + kWarmUp) {
      calls_at_warm = calls_ok.load() + call_errors.load();
      measured_from = Clock::now();
    }
    if (Clock::now() >= origin + kWarmUp) samples.push_back(TakeSample(origin));
  }
  const uint64_t calls_measured = calls_ok.load() + call_errors.load() - calls_at_warm;
  const double measured_s = std::chrono::duration<double>(Clock::now() - measured_from).count();
  stop.store(true);
  callers.clear();
  publisher.join();

  // Every watcher catches up with the whole sequence.
  const bool caught_up = testsupport::Eventually(
      [&] {
        return std::all_of(user_followers.begin(), user_followers.end(),
                           [&](const auto& f) { return f->received() >= published; }) &&
               std::all_of(tunnel_followers.begin(), tunnel_followers.end(),
                           [&](const auto& f) { return f->received() >= published; });
      },
      30s);

  // Windows of up to 10 s at both ends of the measured run.
  const double window_s =
      std::min(10.0, samples.empty() ? 0.0 : (samples.back().at_s - samples.front().at_s) / 3);
  ASSERT_GE(samples.size(), 2U);
  // Per window: the highest RSS, and the lowest heap, thread and descriptor figures (the level
  // the process keeps; what comes and goes with calls in flight is not growth, what is held
  // raises it).
  auto window = [&samples](bool at_end, double width) {
    Sample out = at_end ? samples.back() : samples.front();
    for (const auto& s : samples) {
      const bool inside =
          at_end ? s.at_s >= samples.back().at_s - width : s.at_s <= samples.front().at_s + width;
      if (!inside) continue;
      out.rss_kb = std::max(out.rss_kb, s.rss_kb);
      out.heap_bytes = std::min(out.heap_bytes, s.heap_bytes);
      out.threads = std::min(out.threads, s.threads);
      out.own_threads = std::min(out.own_threads, s.own_threads);
      for (auto& [name, count] : out.pools) count = std::min(count, s.pools.at(name));
      out.fds = std::min(out.fds, s.fds);
    }
    return out;
  };
  const Sample first = window(false, window_s);
  const Sample last = window(true, window_s);
  const double rate = static_cast<double>(calls_measured) / measured_s;
  uint64_t mismatched_streams = 0;
  uint64_t short_streams = 0;
  for (const auto& f : user_followers) {
    mismatched_streams += f->mismatches() > 0 ? 1 : 0;
    short_streams += f->received() != published ? 1 : 0;
  }
  for (const auto& f : tunnel_followers) {
    mismatched_streams += f->mismatches() > 0 ? 1 : 0;
    short_streams += f->received() != published ? 1 : 0;
  }
  std::printf(
      "load: duration %llds%s, unary %.0f calls/s (target %d), ok %llu, errors %llu; "
      "%d watchers x 2 streams, %llu updates each, streams out of order %llu, short %llu; "
      "heap in use %lld -> %lld kB, RSS %ld -> %ld kB (%.1f%%), threads %ld -> %ld "
      "(own %ld -> %ld; gRPC's pools %s), fds %ld -> %ld\n",
      static_cast<long long>(profile.duration.count()), Soak() ? " (soak)" : "", rate, kUnaryRate,
      static_cast<unsigned long long>(calls_ok.load()),
      static_cast<unsigned long long>(call_errors.load()), kWatchClients,
      static_cast<unsigned long long>(published),
      static_cast<unsigned long long>(mismatched_streams),
      static_cast<unsigned long long>(short_streams),
      static_cast<long long>(first.heap_bytes / 1024),
      static_cast<long long>(last.heap_bytes / 1024), first.rss_kb, last.rss_kb,
      100.0 * static_cast<double>(last.rss_kb - first.rss_kb) / static_cast<double>(first.rss_kb),
      first.threads, last.threads, first.own_threads, last.own_threads, PoolCounts(last).c_str(),
      first.fds, last.fds);
  std::fflush(stdout);

  // The rate achieved is reported above, not asserted: it measures this machine as much as the
  // service (and a sanitizer build runs several times slower).
  EXPECT_EQ(call_errors.load(), 0U);
  EXPECT_TRUE(caught_up) << "a watcher did not receive every update";
  EXPECT_EQ(mismatched_streams, 0U) << "a stream saw updates lost, merged or out of order";
  EXPECT_EQ(short_streams, 0U);
  EXPECT_GT(published, 0U);
  EXPECT_LE(last.heap_bytes, first.heap_bytes + kHeapSlack);
  EXPECT_LE(last.own_threads, first.own_threads) << ThreadNames();
  EXPECT_EQ(PoolsOverBound(last), "") << ThreadNames();
  EXPECT_LE(last.fds, first.fds);

  // The followers' calls end with the guard below; each must finish.
}

TEST_F(ControlApiLoadTest, ConnectHandshakeDisconnectCyclesReleaseEverything) {
  const Profile profile = CurrentProfile();
  ASSERT_TRUE(server_);
  {  // gRPC's own lasting threads start with the first connection.
    auto channel = NewChannel();
    ASSERT_TRUE(GetUserState(*::client::UserService::NewStub(channel)).ok());
  }
  const auto origin = Clock::now();
  const Sample start = TakeSample(origin);
  Sample base;
  ASSERT_TRUE(SettlesTo(start, &base)) << Describe(start) << " -> " << Describe(base);
  base = TakeSample(origin);

  int errors = 0;
  const auto started = Clock::now();
  for (int i = 0; i < profile.churn_cycles; ++i) {
    auto channel = NewChannel();
    auto stub = ::client::UserService::NewStub(channel);
    if (!GetUserState(*stub).ok()) ++errors;
  }
  const double took_s = std::chrono::duration<double>(Clock::now() - started).count();
  Sample after;
  const bool settled = SettlesTo(base, &after);
  std::printf(
      "churn: %d connect-handshake-call-disconnect cycles in %.1fs, errors %d; "
      "heap in use %lld -> %lld kB, threads %ld -> %ld (own %ld -> %ld; gRPC's pools %s), "
      "fds %ld -> %ld, RSS %ld -> %ld kB\n",
      profile.churn_cycles, took_s, errors, static_cast<long long>(base.heap_bytes / 1024),
      static_cast<long long>(after.heap_bytes / 1024), base.threads, after.threads,
      base.own_threads, after.own_threads, PoolCounts(after).c_str(), base.fds, after.fds,
      base.rss_kb, after.rss_kb);
  std::fflush(stdout);
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(settled)
      << "descriptors, threads or heap held after the connections closed; threads: "
      << ThreadNames() << "descriptors: " << DescribeDescriptors();
}

TEST_F(ControlApiLoadTest, WatchersDroppedWithoutCancelAreReleased) {
  const Profile profile = CurrentProfile();
  ASSERT_TRUE(server_);

  struct Watcher {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<::client::UserService::Stub> stub;
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReader<::client::UserState>> reader;
  };
  // Opens the watchers, lets one update reach each (so the server is mid-stream), then drops
  // them without Finish or TryCancel: reader, context and channel simply destroyed.
  auto round = [&](int count) {
    std::vector<Watcher> watchers(static_cast<size_t>(count));
    int delivered = 0;
    for (auto& w : watchers) {
      w.channel = NewChannel();
      w.stub = ::client::UserService::NewStub(w.channel);
      w.context = std::make_unique<grpc::ClientContext>();
      w.reader = w.stub->GetUserStateStream(w.context.get(), google::protobuf::Empty());
      w.reader->WaitForInitialMetadata();
    }
    state::LoginState.Update(UserLoginState::LogingIn);
    for (auto& w : watchers) {
      ::client::UserState message;
      if (w.reader->Read(&message) &&
          static_cast<int>(message.loginstate()) == static_cast<int>(UserLoginState::LogingIn)) {
        ++delivered;
      }
    }
    watchers.clear();
    state::LoginState.Update(UserLoginState::Logout);
    return delivered;
  };

  // The first round only warms gRPC's pools up; it must settle too.
  const Sample initial = TakeSample(Clock::now());
  ASSERT_EQ(round(profile.drop_watchers), profile.drop_watchers);
  Sample base;
  ASSERT_TRUE(SettlesTo(initial, &base)) << ThreadNames() << DescribeDescriptors();

  // A pool may grow while it warms up, and now and then later; one that grows in every later
  // round keeps threads for calls that are gone (the executors grow up to their bound by design).
  std::set<std::string> grew_every_late_round;
  for (const auto& pool : GrpcPools()) {
    if (!pool.kept_up_to_bound) grew_every_late_round.insert(pool.name);
  }
  Sample previous = base;
  for (int r = 1; r <= kDropRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const int delivered = round(profile.drop_watchers);
    Sample after;
    const bool settled = SettlesTo(base, &after);
    std::printf(
        "drop round %d: %d watchers dropped mid-stream; heap in use %lld -> %lld kB, "
        "threads %ld -> %ld (own %ld -> %ld; gRPC's pools %s), fds %ld -> %ld, RSS %ld -> %ld kB\n",
        r, profile.drop_watchers, static_cast<long long>(base.heap_bytes / 1024),
        static_cast<long long>(after.heap_bytes / 1024), base.threads, after.threads,
        base.own_threads, after.own_threads, PoolCounts(after).c_str(), base.fds, after.fds,
        base.rss_kb, after.rss_kb);
    std::fflush(stdout);
    EXPECT_EQ(delivered, profile.drop_watchers);
    EXPECT_TRUE(settled)
        << "descriptors, threads or heap held after the watchers vanished; threads: "
        << ThreadNames() << "descriptors: " << DescribeDescriptors();
    if (r > kDropRounds / 2) {
      for (const auto& [name, count] : after.pools) {
        if (count <= previous.pools.at(name)) grew_every_late_round.erase(name);
      }
    }
    previous = after;
  }
  EXPECT_TRUE(grew_every_late_round.empty())
      << "gRPC's pools that grew in every later round: "
      << testing::PrintToString(grew_every_late_round) << "; threads: " << ThreadNames();
  // The server still serves.
  auto channel = NewChannel();
  EXPECT_TRUE(GetUserState(*::client::UserService::NewStub(channel)).ok());
}

}  // namespace
}  // namespace brim::load
