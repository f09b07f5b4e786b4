// One client of the control API, N unary GetServerAddress calls one after another on one
// connection (handshake and warm-up outside the measured calls); prints their p50, p99 and
// calls per second as one line of key=value pairs.
// Usage: unary_load TARGET CERT_DIR CALLS [WAIT_SECONDS]
//   TARGET 127.0.0.1:PORT; CERT_DIR holds ca.pem, client.pem and client.key.
// The server may still be starting: the client waits up to WAIT_SECONDS (default 90) for the
// connection. Every call has a deadline, so a server that stops answering ends the run.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/wine/serving.h"
#include "daemon/protocol/client/client.grpc.pb.h"

namespace {

constexpr int kWarmUpCalls = 100;
constexpr long kMaxCalls = 10'000'000;
constexpr auto kCallDeadline = std::chrono::seconds(10);

bool ParseCount(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && out >= low && out <= high;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "unary_load: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 0;
  long wait_s = 90;
  if ((argc != 4 && argc != 5) || !ParseCount(argv[3], 1, kMaxCalls, calls) ||
      (argc == 5 && !ParseCount(argv[4], 1, 3600, wait_s))) {
    std::fprintf(stderr, "usage: %s TARGET CERT_DIR CALLS(1..%ld) [WAIT_SECONDS(1..3600)]\n",
                 argv[0], kMaxCalls);
    return 2;
  }
  const std::string target = argv[1];
  const std::string dir = argv[2];
  grpc::SslCredentialsOptions tls{brim::bench::ReadFile(dir + "/ca.pem"),
                                  brim::bench::ReadFile(dir + "/client.key"),
                                  brim::bench::ReadFile(dir + "/client.pem")};
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A server still starting is tried again often, not after gRPC's growing back-off.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  auto channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(tls), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(wait_s))) {
    return Fail("no connection to " + target + " within " + std::to_string(wait_s) + " s");
  }
  auto stub = ::client::ClientService::NewStub(channel);
  auto deadline = [] { return std::chrono::system_clock::now() + kCallDeadline; };

  {  // The reply both kinds of server give; a bare server has no such method.
    grpc::ClientContext context;
    context.set_deadline(deadline());
    ::client::ServerAddress address;
    address.set_server(brim::bench::kBenchServer);
    address.set_port(brim::bench::kBenchPort);
    ::client::BasicResponse response;
    auto status = stub->SetServerAddress(&context, address, &response);
    if (!status.ok() && status.error_code() != grpc::StatusCode::UNIMPLEMENTED) {
      return Fail("SetServerAddress: " + status.error_message());
    }
  }
  google::protobuf::Empty empty;
  ::client::ServerAddress reply;
  auto call = [&]() {
    grpc::ClientContext context;
    context.set_deadline(deadline());
    reply.Clear();
    return stub->GetServerAddress(&context, empty, &reply);
  };
  for (int i = 0; i < kWarmUpCalls; ++i) {
    auto status = call();
    if (!status.ok()) return Fail("warm-up GetServerAddress: " + status.error_message());
    if (reply.server() != brim::bench::kBenchServer || reply.port() != brim::bench::kBenchPort) {
      return Fail("GetServerAddress answered " + reply.server() + ":" +
                  std::to_string(reply.port()) + ", not the address the run set");
    }
  }

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(calls));
  const auto began = std::chrono::steady_clock::now();
  for (long i = 0; i < calls; ++i) {
    const auto before = std::chrono::steady_clock::now();
    auto status = call();
    const auto after = std::chrono::steady_clock::now();
    if (!status.ok()) {
      return Fail("call " + std::to_string(i + 1) + " of " + std::to_string(calls) + ": " +
                  status.error_message());
    }
    micros.push_back(std::chrono::duration<double, std::micro>(after - before).count());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  std::printf("calls=%ld p50_us=%.1f p99_us=%.1f calls_per_s=%.0f\n", calls, at(0.50), at(0.99),
              static_cast<double>(calls) / seconds);
  return 0;
}
