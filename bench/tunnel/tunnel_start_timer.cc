// Times a tunnel start through the control API: follows the tunnel state stream, calls
// StartTunnel, and reports the milliseconds until the stream says Connected. Run by
// tunnel_connect.sh inside the client namespace; the certificates and address are brimctl's
// (BRIM_CERT_DIR, BRIMCTL_ADDR).
//   usage: tunnel_start_timer [TIMEOUT_SECONDS]
// Prints "rpc_ms X" when StartTunnel returns and "connected_ms Y" at Connected; exit 0 only then.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/protocol/client/client.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tunnel_start_timer: cannot read %s\n", path.c_str());
    return false;
  }
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  return true;
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int timeout_seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (timeout_seconds <= 0) {
    std::fprintf(stderr, "usage: tunnel_start_timer [TIMEOUT_SECONDS]\n");
    return 2;
  }
  const std::string cert_dir = Env("BRIM_CERT_DIR", "certs");
  grpc::SslCredentialsOptions options;
  if (!ReadFile(Env("BRIMCTL_CA", cert_dir + "/ca.pem"), options.pem_root_certs) ||
      !ReadFile(Env("BRIMCTL_CERT", cert_dir + "/client.pem"), options.pem_cert_chain) ||
      !ReadFile(Env("BRIMCTL_KEY", cert_dir + "/client.key"), options.pem_private_key)) {
    return 2;
  }
  auto channel =
      grpc::CreateChannel(Env("BRIMCTL_ADDR", "127.0.0.1:10496"), grpc::SslCredentials(options));
  auto stub = ::client::NetworkService::NewStub(channel);
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(timeout_seconds);

  grpc::ClientContext stream_context;
  stream_context.set_deadline(deadline);
  auto states = stub->GetTunnelStateStream(&stream_context, google::protobuf::Empty());
  ::client::TunnelState message;
  auto end_stream = [&] {
    stream_context.TryCancel();
    while (states->Read(&message)) {
    }
    (void)states->Finish();
  };
  // The server sends its initial metadata once it follows the state: no change is missed.
  states->WaitForInitialMetadata();

  const auto start = Clock::now();
  grpc::ClientContext call_context;
  call_context.set_deadline(deadline);
  ::client::BasicResponse reply;
  const grpc::Status status = stub->StartTunnel(&call_context, google::protobuf::Empty(), &reply);
  std::printf("rpc_ms %.1f\n", MillisSince(start));
  if (!status.ok() || reply.code() != 200) {
    std::fprintf(stderr, "tunnel_start_timer: StartTunnel refused: %s (code %d) %s\n",
                 status.error_message().c_str(), static_cast<int>(reply.code()),
                 reply.message().c_str());
    end_stream();
    return 1;
  }
  while (states->Read(&message)) {
    const auto state = message.vpnstate();
    std::printf("state %s %.1f\n", ::client::ConnectionState_Name(state).c_str(),
                MillisSince(start));
    if (state == ::client::ConnectionState_Connected) {
      std::printf("connected_ms %.1f\n", MillisSince(start));
      std::fflush(stdout);
      end_stream();
      return 0;
    }
    if (state == ::client::ConnectionState_Failed ||
        state == ::client::ConnectionState_Disconnected) {
      break;
    }
  }
  std::fprintf(stderr, "tunnel_start_timer: no Connected within %d s\n", timeout_seconds);
  end_stream();
  return 1;
}
