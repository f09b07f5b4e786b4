// The network service's timed streams over real mutual TLS on 127.0.0.1, with the control API's
// own limits: what many of them cost in threads, and that none outlives its caller, holds up the
// server's shutdown or lets a silent reader stall the others.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service/client/server_limits.h"
#include "daemon/service/client/service/network_service.h"
#include "daemon/service/state/state.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_timers.h"
#include "tests/support/test_pki.h"
#include "tests/support/thread_census.h"

namespace brim::service {
namespace {

using google::protobuf::Empty;
using testsupport::Eventually;

// Item 4 larger than a stream's flow-control window: a caller that never reads keeps it unsent.
constexpr std::size_t kLargeItemBytes = std::size_t{512} * 1024;
constexpr char kInspectSendError[] =
    "[client message][network]: inspect network error! stream return";

// Holds the calls that pass through it until the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    // Bounded: the test opens it, or it gives up after 20 s.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    --inside_;
  }
  int Inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
};

// The collaborators: they answer at once, unless the test holds them at a gate.
struct World {
  Gate probe_gate;
  Gate counter_gate;
  std::atomic<bool> hold_probe{false};
  std::mutex probe_stop_mutex;
  std::stop_token probe_stop;  // what the held probe was given
  std::atomic<bool> hold_counters{false};
  std::atomic<int> knocks{0};
  std::atomic<int> proxy_lists{0};
  std::atomic<int> counter_reads{0};
  std::atomic<int> armed{0};
  std::atomic<int> ended{0};
  std::vector<system::ProxyInfo> proxies;  // set before the streams start

  NetworkDeps Deps(Timers timers) {
    NetworkDeps deps;
    deps.web_reachable = [this](const std::stop_token& stop) {
      if (hold_probe) {
        {
          std::lock_guard lock(probe_stop_mutex);
          probe_stop = stop;
        }
        probe_gate.Pass();
      }
      return true;
    };
    deps.security_auth = [this]() -> Status {
      ++knocks;
      return Ok();
    };
    deps.proxies = [this] {
      ++proxy_lists;
      return proxies;
    };
    deps.adapter_io = [this](const std::string& name) -> Result<system::AdapterIOCounter> {
      ++counter_reads;
      if (hold_counters) counter_gate.Pass();
      system::AdapterIOCounter counter;
      counter.Name = name;
      counter.ByteIn = 7;
      return counter;
    };
    // Counts every wait armed and every wait that ended, fired or cancelled.
    deps.timers = [this, timers = std::move(timers)](std::chrono::milliseconds delay,
                                                     std::function<void(bool)> done) {
      ++armed;
      return timers(delay, [this, done = std::move(done)](bool fired) {
        ++ended;
        done(fired);
      });
    };
    return deps;
  }
};

struct Pki {
  testsupport::Pem ca;
  testsupport::Pem server;
  testsupport::Pem client;
};

const Pki& TestPki() {
  static const Pki pki = [] {
    Pki made;
    made.ca = testsupport::MakeCa("Network Streams Test CA");
    made.server = testsupport::IssueCert(
        made.ca, {.common_name = "127.0.0.1", .dns_names = {}, .ip_addresses = {"127.0.0.1"}});
    made.client = testsupport::IssueCert(made.ca, {.common_name = "ui",
                                                   .dns_names = {},
                                                   .ip_addresses = {},
                                                   .server = false,
                                                   .client = true});
    return made;
  }();
  return pki;
}

// A control API server with the network service only, under the server's own limits.
class Server {
 public:
  explicit Server(NetworkDeps deps) : service_(records_, std::move(deps)) {
    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = TestPki().ca.cert;
    options.pem_key_cert_pairs.push_back({TestPki().server.key, TestPki().server.cert});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port_);
    client::ApplyServerLimits(builder);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~Server() { Shutdown(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Up() const { return server_ != nullptr && port_ != 0; }
  void Shutdown() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // A connection of its own for each `n`: the server allows a hundred streams per connection.
  // A `silent` caller takes no more than 64 KiB per stream that it does not read, and never
  // grows that window.
  std::unique_ptr<::client::NetworkService::Stub> Stub(int n, bool silent = false) const {
    grpc::ChannelArguments arguments;
    arguments.SetInt("brim.test.connection", n);
    if (silent) {
      arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
      arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
    }
    grpc::SslCredentialsOptions options{TestPki().ca.cert, TestPki().client.key,
                                        TestPki().client.cert};
    return ::client::NetworkService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::SslCredentials(options), arguments));
  }

 private:
  Diagnostics records_;
  NetworkService service_;  // outlives the server, which goes first
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// One open stream of either kind, with its own call.
struct Call {
  std::unique_ptr<grpc::ClientContext> context = std::make_unique<grpc::ClientContext>();
  std::unique_ptr<grpc::ClientReaderInterface<::client::NetworkState>> states;
  std::unique_ptr<grpc::ClientReaderInterface<::client::NetworkInspectItem>> items;

  void Cancel() const { context->TryCancel(); }
  grpc::Status Finish() const { return states ? states->Finish() : items->Finish(); }
};

Call States(::client::NetworkService::Stub& stub) {
  Call call;
  call.states = stub.GetNetworkStateStream(call.context.get(), Empty());
  return call;
}

Call Inspection(::client::NetworkService::Stub& stub) {
  Call call;
  call.items = stub.InspectNetwork(call.context.get(), Empty());
  return call;
}

class NetworkStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { state::ServerAddress.Set("127.0.0.1"); }  // no lookup
  void TearDown() override { state::ServerAddress.Set(""); }
};

TEST_F(NetworkStreamsTest, FourHundredStreamsHoldNoThreadOfOursAndAllEndWhenCancelled) {
  World world;
  Server server(world.Deps(EngineTimers()));
  ASSERT_TRUE(server.Up());
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<::client::NetworkService::Stub>> stubs;
  for (int n = 0; n < kConnections; ++n) {
    stubs.push_back(server.Stub(n));
    ::client::NetworkState record;
    grpc::ClientContext context;
    ASSERT_TRUE(stubs.back()->GetNetworkState(&context, Empty(), &record).ok());
  }
  const int before = testsupport::ThreadsOutsideGrpcPools();

  std::vector<Call> calls;
  calls.reserve(400);
  for (int i = 0; i < 400; ++i) {
    auto& stub = *stubs[i % kConnections];
    calls.push_back(i % 2 == 0 ? States(stub) : Inspection(stub));
  }
  // Every stream is in its first wait: 3 s before a record, 2 s before a knock.
  ASSERT_TRUE(Eventually([&] { return world.armed >= 400; }, std::chrono::seconds(30)))
      << world.armed;
  const int open = testsupport::ThreadsOutsideGrpcPools();
  EXPECT_LE(open - before, static_cast<int>(kNetworkStateWorkers + kInspectionWorkers))
      << "threads before: " << before << ", with 400 streams: " << open;

  for (auto& call : calls) call.Cancel();
  for (auto& call : calls) (void)call.Finish();
  // Nothing is left waiting for any of them, and the workers are gone.
  EXPECT_TRUE(Eventually([&] { return world.ended == world.armed; }, std::chrono::seconds(20)))
      << world.ended << " of " << world.armed;
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadsOutsideGrpcPools() <= before; }));
}

TEST_F(NetworkStreamsTest, ACallerThatLeavesEndsItsStreamWhateverItIsWaitingFor) {
  testsupport::LogCapture log(logger::Level::kInfo);
  testsupport::ManualTimers timers;
  World world;
  Server server(world.Deps(timers.AsTimers()));
  ASSERT_TRUE(server.Up());
  auto stub = server.Stub(0);

  // In its 3-second wait: the wait is cancelled.
  Call waiting = States(*stub);
  ASSERT_TRUE(timers.WaitForPending(1));
  waiting.Cancel();
  (void)waiting.Finish();
  EXPECT_TRUE(Eventually([&] { return timers.Pending() == 0 && timers.Cancelled() == 1; }));
  EXPECT_EQ(world.counter_reads, 0);
  // A caller that leaves is not a failed send.
  EXPECT_FALSE(log.Contains("error!")) << log.Text();

  // While its record is being built: once built, nothing waits again. (Whether its send is tried
  // depends on whether the server has heard of the cancellation by then.)
  world.hold_counters = true;
  Call building = States(*stub);
  ASSERT_TRUE(timers.WaitForPending(1));
  timers.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(Eventually([&] { return world.counter_gate.Inside() == 1; }));
  building.Cancel();
  (void)building.Finish();
  world.counter_gate.Open();
  EXPECT_TRUE(Eventually([&] { return timers.Pending() == 0; }));
  EXPECT_TRUE(Eventually([] { return testsupport::ThreadsNamed("network state") == 0; }));

  // An inspection between its knocks: no knock after the caller left.
  Call inspecting = Inspection(*stub);
  ::client::NetworkInspectItem item;
  ASSERT_TRUE(inspecting.items->Read(&item));
  ASSERT_TRUE(inspecting.items->Read(&item));
  ASSERT_TRUE(timers.Step(std::chrono::seconds(2), 1));
  ASSERT_TRUE(timers.WaitForPending(1));
  const int knocks = world.knocks;
  EXPECT_EQ(knocks, 1);
  inspecting.Cancel();
  (void)inspecting.Finish();
  EXPECT_TRUE(Eventually([&] { return timers.Pending() == 0; }));
  timers.Advance(std::chrono::seconds(10));
  EXPECT_EQ(world.knocks, knocks);
  EXPECT_EQ(world.proxy_lists, 0);
  EXPECT_FALSE(log.Contains("inspect network error!")) << log.Text();
}

TEST_F(NetworkStreamsTest, NoStreamHoldsUpTheServersShutdown) {
  testsupport::LogCapture log(logger::Level::kInfo);
  testsupport::ManualTimers timers;
  World world;
  world.proxies = {{"http", std::string(kLargeItemBytes, 'p')}};
  auto server = std::make_unique<Server>(world.Deps(timers.AsTimers()));
  ASSERT_TRUE(server->Up());
  auto stub = server->Stub(0, /*silent=*/true);

  Call silent = Inspection(*stub);  // never read
  ASSERT_TRUE(timers.Step(std::chrono::seconds(2), 3));
  ASSERT_TRUE(Eventually([&] { return world.proxy_lists == 1; }));
  // Its worker leaves once the item's send has begun.
  ASSERT_TRUE(Eventually([] { return testsupport::ThreadsNamed("network inspect") == 0; }));
  world.hold_probe = true;
  Call probing = Inspection(*stub);
  ASSERT_TRUE(Eventually([&] { return world.probe_gate.Inside() == 1; }));
  Call waiting = States(*stub);
  ASSERT_TRUE(timers.WaitForPending(1));

  server->Shutdown();
  // Shut down while the probe is still under way: nothing waited for it, and it was told to end.
  EXPECT_EQ(world.probe_gate.Inside(), 1);
  {
    std::lock_guard lock(world.probe_stop_mutex);
    EXPECT_TRUE(world.probe_stop.stop_requested());
  }
  EXPECT_EQ(timers.Pending(), 0u);
  EXPECT_EQ(log.Count(kInspectSendError), 1u) << "the silent caller's item never went out";
  world.probe_gate.Open();
  server.reset();
  // A reader's Finish waits for its unread messages: the callers leave first.
  for (Call* call : {&silent, &probing, &waiting}) {
    call->Cancel();
    EXPECT_FALSE(call->Finish().ok());
  }
  EXPECT_EQ(world.proxy_lists, 1) << "the probing inspection went no further";
}

TEST_F(NetworkStreamsTest, SilentReadersHoldNoThreadAndDoNotStallAnotherCaller) {
  testsupport::LogCapture log(logger::Level::kInfo);
  testsupport::ManualTimers timers;
  World world;
  world.proxies = {{"http", std::string(kLargeItemBytes, 'p')}};
  Server server(world.Deps(timers.AsTimers()));
  ASSERT_TRUE(server.Up());
  auto hostile = server.Stub(0, /*silent=*/true);
  auto reader = server.Stub(1);
  {
    ::client::NetworkState record;
    grpc::ClientContext context;
    ASSERT_TRUE(reader->GetNetworkState(&context, Empty(), &record).ok());
  }
  const int before = testsupport::ThreadsOutsideGrpcPools();

  // Twenty inspections whose last item never leaves, fifty record streams nobody reads.
  constexpr int kInspections = 20;
  constexpr int kSilentStates = 50;
  std::vector<Call> silent;
  silent.reserve(kInspections + kSilentStates);
  for (int i = 0; i < kInspections; ++i) silent.push_back(Inspection(*hostile));
  ASSERT_TRUE(timers.Step(std::chrono::seconds(2), 3, kInspections));
  ASSERT_TRUE(Eventually([&] { return world.proxy_lists == kInspections; }));
  for (int i = 0; i < kSilentStates; ++i) silent.push_back(States(*hostile));
  ASSERT_TRUE(timers.WaitForPending(kSilentStates));

  // The other caller reads on a thread of the test's, counted below.
  Call good = States(*reader);
  std::atomic<int> records{0};
  std::jthread follower([&] {
    ::client::NetworkState record;
    while (good.states->Read(&record)) records += record.bytesin() == 7 ? 1 : 0;
  });
  // Time moves on until the next record has come; the others' records come and go meanwhile.
  auto next_record = [&](int count) {
    return Eventually([&] {
      timers.Advance(std::chrono::seconds(3));
      return records >= count;
    });
  };
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(next_record(round));
    EXPECT_LE(testsupport::ThreadsOutsideGrpcPools() - before,
              static_cast<int>(kNetworkStateWorkers + kInspectionWorkers) + 1);
  }

  for (auto& call : silent) call.Cancel();
  for (auto& call : silent) (void)call.Finish();
  EXPECT_TRUE(next_record(11)) << "the other caller is still served";
  good.Cancel();
  follower.join();
  (void)good.Finish();
  EXPECT_TRUE(Eventually([&] { return timers.Pending() == 0; }));
  server.Shutdown();  // returns once every stream is done
  EXPECT_EQ(log.Count(kInspectSendError), static_cast<size_t>(kInspections));
  EXPECT_TRUE(Eventually([&] { return testsupport::ThreadsOutsideGrpcPools() <= before; }));
}

}  // namespace
}  // namespace brim::service
