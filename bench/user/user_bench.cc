// Login latency (SetUserToken until the Login state arrives on a state stream) against the
// gateway simulator, and one user-state change reaching 100 stream clients. All on 127.0.0.1
// over mutual TLS.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/logger/logger.h"
#include "daemon/service/client/service/user_service.h"
#include "daemon/service/session/channel.h"
#include "daemon/service/session/messages.h"
#include "daemon/service/state/state.h"
#include "tests/support/test_pki.h"
#include "tools/gatewaysim/gateway_sim.h"

namespace {

using brim::constant::UserLoginState;
using Clock = std::chrono::steady_clock;
using google::protobuf::Empty;

struct Setup {
  // The management channel and its messages, started below once the trust store is set.
  brim::session::Channel mgm;
  brim::session::Messages messages{mgm, {}};
  brim::service::SessionHooks session{
      .connect_mgm = [this](const std::stop_token& stop) { return mgm.ConnectMgmServer(stop); },
      .send_user_token = [this] { return messages.SetUserToken(); }};
  brim::tasks::TaskGroup tasks;  // the login watchdogs
  brim::service::Diagnostics records;
  std::unique_ptr<brim::service::UserService> service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::client::UserService::Stub> stub;
  std::unique_ptr<brim::gatewaysim::GatewaySim> gateway;

  Setup() {
    const std::string dir = brim::testsupport::MakeTempDir("user_bench");
    brim::logger::ResetLoggerFile(dir + "/brim.log", {});
    auto ca = brim::testsupport::MakeCa("Bench CA");
    brim::testsupport::WriteText(dir + "/ca.pem", ca.cert);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): set before the process starts any other thread
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    // The channel's owner here: started after the trust store is set, shut down below.
    if (!mgm.Start({.on_frame = messages.OnFrame()}).ok()) std::abort();
    auto local = brim::testsupport::IssueCert(
        ca, {.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}});
    auto client =
        brim::testsupport::IssueCert(ca, {.common_name = "ui", .server = false, .client = true});

    grpc::SslServerCredentialsOptions options(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    options.pem_root_certs = ca.cert;
    options.pem_key_cert_pairs.push_back({local.key, local.cert});
    service = std::make_unique<brim::service::UserService>(records, session, tasks.AsSpawner(),
                                                           tasks.Token());
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  grpc::SslCredentials({ca.cert, client.key, client.cert}));
    stub = ::client::UserService::NewStub(channel);

    gateway = std::make_unique<brim::gatewaysim::GatewaySim>(
        brim::gatewaysim::Options{.cert_pem = local.cert, .key_pem = local.key});
    (void)gateway->Start();
    ::protocol::AuthorizationResponse knock;
    knock.set_portal("https://127.0.0.1:1/login");
    knock.set_vpnservertunnelproto("udp");
    gateway->SetKnockReply(knock);
    brim::state::ServerAddress.Set("127.0.0.1");
    brim::state::ServerPort.Set(gateway->udp_port());
    grpc::ClientContext context;
    ::client::BasicResponse response;
    (void)stub->SecurityAuth(&context, Empty(), &response);
    if (response.code() != 200) std::abort();
  }

  ~Setup() {
    mgm.StopTcpConnection();
    mgm.Shutdown();
    server->Shutdown(std::chrono::system_clock::now());
    gateway->Stop();
  }
};

// Builds the Setup on the first call and returns the same one afterwards. The pointer is never
// deleted, so no servers or threads are torn down during static destruction.
Setup& Shared() {
  static auto* setup = new Setup();
  return *setup;
}

// Takes a copy, so sorting leaves the caller's samples in their order. For an even count it
// returns the upper of the two middle values, 3 for 1, 2, 3, 4, and for no samples it returns 0.
double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void BM_SetUserTokenToLogin(benchmark::State& bench) {
  Setup& setup = Shared();
  std::vector<double> samples;
  for (auto _ : bench) {
    // Leaves the Login state of the previous iteration, so that reaching Login is a real change
    // each time.
    brim::state::LoginState.Update(UserLoginState::LogFailed);
    grpc::ClientContext stream_context;
    auto reader = setup.stub->GetUserStateStream(&stream_context, Empty());
    // Returns once the server's initial metadata is here, so the cost of opening the stream falls
    // before the clock starts.
    reader->WaitForInitialMetadata();

    const auto start = Clock::now();
    grpc::ClientContext context;
    ::client::SetTokenRequest request;
    request.set_token("bench-token");
    request.set_refreshtoken("bench-refresh");
    ::client::BasicResponse response;
    (void)setup.stub->SetUserToken(&context, request, &response);
    ::client::UserState message;
    // Passes over other states, such as the LogFailed set above, until Login arrives. Read also
    // returns false when the stream ends, which stops the loop as well.
    while (reader->Read(&message) && message.loginstate() != ::client::UserLoginState_Login) {
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    // The library wants seconds, while the samples are kept in milliseconds: 0.0042 s is stored as
    // 4.2.
    bench.SetIterationTime(elapsed.count());
    samples.push_back(elapsed.count() * 1000);
    // The stream is still open on the server's side, so it is cancelled first; otherwise Finish
    // would wait for it to end.
    stream_context.TryCancel();
    (void)reader->Finish();
  }
  bench.counters["median_ms"] = Median(samples);
}
BENCHMARK(BM_SetUserTokenToLogin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_StateUpdateTo100Streams(benchmark::State& bench) {
  constexpr int kClients = 100;
  Setup& setup = Shared();
  // Held by pointer because a ClientContext can be neither copied nor moved and has to outlive its
  // call. Declaring it before the reader means it is destroyed after it.
  struct Client {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<::client::UserState>> reader;
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto client = std::make_unique<Client>();
    client->reader = setup.stub->GetUserStateStream(&client->context, Empty());
    client->reader->WaitForInitialMetadata();
    clients.push_back(std::move(client));
  }
  // Guards received and last, which the 100 reader threads write and the benchmark thread reads.
  std::mutex mutex;
  std::condition_variable cv;
  int received = 0;
  Clock::time_point last;
  std::vector<std::thread> readers;
  readers.reserve(clients.size());
  for (auto& client : clients) {
    // Copies the raw pointer because the loop variable is gone by the time the thread runs;
    // everything else is shared by reference. The thread ends when Read returns false, after the
    // cancellation below.
    readers.emplace_back([&, c = client.get()] {
      ::client::UserState message;
      while (c->reader->Read(&message)) {
        std::lock_guard lock(mutex);
        ++received;
        last = Clock::now();
        cv.notify_all();
      }
    });
  }
  std::vector<double> samples;
  int round = 0;
  for (auto _ : bench) {
    ++round;
    const auto start = Clock::now();
    // Odd rounds set LogFailed and even rounds Logout, so each update differs from the one before
    // it.
    brim::state::LoginState.Update(round % 2 ? UserLoginState::LogFailed : UserLoginState::Logout);
    std::unique_lock lock(mutex);
    // The count runs over all rounds: round 3 waits for 300. This relies on exactly one message
    // per stream for each update, as one too few or too many would keep the equality from holding.
    cv.wait(lock, [&] { return received == round * kClients; });
    // Ends at the last delivery noted by a reader, so the time this thread takes to wake up is not
    // counted.
    const std::chrono::duration<double> elapsed = last - start;
    bench.SetIterationTime(elapsed.count());
    samples.push_back(elapsed.count() * 1000);
  }
  // Cancelling unblocks every Read, the joins then wait for the threads to leave their readers,
  // and only after that is Finish called, so it never overlaps a Read on the same stream.
  for (auto& client : clients) client->context.TryCancel();
  for (auto& reader : readers) reader.join();
  for (auto& client : clients) (void)client->reader->Finish();
  bench.counters["median_ms"] = Median(samples);
  // Dereferencing the result needs at least one sample, which the fixed 100 iterations below
  // provide.
  bench.counters["max_ms"] = *std::max_element(samples.begin(), samples.end());
}
BENCHMARK(BM_StateUpdateTo100Streams)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
