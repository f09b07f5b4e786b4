// brimcore's control API server (its credentials, limits, unary guard, call records, log and the
// five services of the client flavour) started on its own, without the service host around it:
// what is measured under Wine while brimcore.exe cannot run there as a service, and natively
// beside it so the two rows compare alike. Usage: control_api_host CERT_DIR PORT LOG_FILE
// Prints the running line once listening; serves until its standard input ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/wine/serving.h"
#include "daemon/logger/logger.h"
#include "daemon/service/client/grpc_server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CERT_DIR PORT LOG_FILE\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const long port = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "control_api_host: not a port: %s\n", argv[2]);
    return 2;
  }
  brim::logger::ResetLoggerFile(argv[3], {});
  brim::client::RouteGrpcLogToServiceLog();
  brim::client::ServerConfig config;
  config.cert_dir = argv[1];
  config.port = static_cast<int>(port);
  auto server = brim::client::StartGrpcServer(config);
  if (!server) {
    std::fprintf(stderr, "control_api_host: %s\n", server.message().c_str());
    return 1;
  }
  brim::bench::SayRunning((*server)->Port());
  brim::bench::WaitForInputEnd();
  (*server)->Shutdown();
  brim::logger::Sync();
  return 0;
}
