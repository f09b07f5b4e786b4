// A gRPC server with the control API's credentials (server key pair, client certificate required
// and checked against the CA) and its four services left unimplemented: the floor brimcore's
// start-up is measured against. Usage: bare_grpc_server CERT_DIR PORT. Prints the "running"
// line brimcore logs, then serves until SIGTERM.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include "daemon/protocol/client/client.grpc.pb.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CERT_DIR PORT\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string dir = argv[1];
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = Read(dir + "/ca.pem");
  options.pem_key_cert_pairs.push_back({Read(dir + "/server.key"), Read(dir + "/server.pem")});
  grpc::ServerBuilder builder;
  ::client::BaselineService::Service baseline;
  ::client::ClientService::Service client;
  ::client::NetworkService::Service network;
  ::client::UserService::Service user;
  for (grpc::Service* service :
       std::initializer_list<grpc::Service*>{&baseline, &client, &network, &user}) {
    builder.RegisterService(service);
  }
  int port = 0;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[2], grpc::SslServerCredentials(options),
                           &port);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return 1;
  std::printf("grpc service is running on : 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  server->Shutdown();
  return 0;
}
