// A bare gRPC server with the control API's credentials (its server key pair; a client
// certificate required and checked against its CA) that answers GetServerAddress through the
// callback API with a fixed reply: the floor the control API's unary calls are measured against,
// on Linux and, cross-built, under Wine. Usage: echo_server CERT_DIR PORT [sync]
// "sync" answers through the synchronous API instead, as the control API's ClientService does,
// so the two floors show what the API style costs. Prints the running line once listening;
// serves until its standard input ends.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/wine/serving.h"
#include "daemon/protocol/client/client.grpc.pb.h"

namespace {

class EchoService final : public ::client::ClientService::CallbackService {
  grpc::ServerUnaryReactor* GetServerAddress(grpc::CallbackServerContext* context,
                                             const google::protobuf::Empty*,
                                             ::client::ServerAddress* reply) override {
    reply->set_server(brim::bench::kBenchServer);
    reply->set_port(brim::bench::kBenchPort);
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

class SyncEchoService final : public ::client::ClientService::Service {
  grpc::Status GetServerAddress(grpc::ServerContext*, const google::protobuf::Empty*,
                                ::client::ServerAddress* reply) override {
    reply->set_server(brim::bench::kBenchServer);
    reply->set_port(brim::bench::kBenchPort);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool sync = argc == 4 && std::string(argv[3]) == "sync";
  if (argc != 3 && !sync) {
    std::fprintf(stderr, "usage: %s CERT_DIR PORT [sync]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = brim::bench::ReadFile(dir + "/ca.pem");
  options.pem_key_cert_pairs.push_back(
      {brim::bench::ReadFile(dir + "/server.key"), brim::bench::ReadFile(dir + "/server.pem")});
  EchoService callback_service;
  SyncEchoService sync_service;
  grpc::ServerBuilder builder;
  // As the control API: a port another server holds is an error, not a share of its calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[2], grpc::SslServerCredentials(options),
                           &port);
  builder.RegisterService(sync ? static_cast<grpc::Service*>(&sync_service) : &callback_service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "echo_server: cannot listen on 127.0.0.1:%s\n", argv[2]);
    return 1;
  }
  brim::bench::SayRunning(port);
  brim::bench::WaitForInputEnd();
  server->Shutdown();
  return 0;
}
