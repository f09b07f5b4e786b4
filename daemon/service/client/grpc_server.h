// The control API server: gRPC over mutual TLS on 127.0.0.1 only.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "daemon/lib/tasks/task_group.h"
#include "daemon/service/baseline/engine.h"
#include "daemon/service/client/diagnostics.h"
#include "daemon/service/client/service/client_service.h"
#include "daemon/service/client/service/session_hooks.h"
#include "daemon/service/client/service/unary_guard.h"
#include "daemon/service/tunnel/supervisor.h"
#include "platform/result.h"

namespace brim::client {

// The PEM files of the control API, read from one folder.
inline constexpr std::string_view kCaFile = "ca.pem";
inline constexpr std::string_view kServerCertFile = "server.pem";
inline constexpr std::string_view kServerKeyFile = "server.key";

using service::kClientCertificateError;

// BRIM_CERT_DIR, else "certs" beside the executable.
std::string CertDir();

// Credentials from the folder's PEM files: the server key pair (a missing or unusable pair is
// logged and left out, so every handshake fails) and the CA as the only trust anchor for the
// required client certificate. An error only when the CA cannot be used.
Result<std::shared_ptr<grpc::ServerCredentials>> BuildGRPCCreds(const std::string& cert_dir);

// BuildGRPCCreds, but an unusable CA ends the process with exit code 1 after a fatal message on
// standard error.
std::shared_ptr<grpc::ServerCredentials> getGRPCCreds(const std::string& cert_dir);

// Every unary method is guarded by service::GuardUnary: only calls from TLS peers run, and every
// call is recorded (method, peer, status, duration) for the diagnostics pages.
using service::HasTlsPeer;

struct ServerConfig {
  std::string cert_dir{};
  std::string host = "127.0.0.1";
  int port = 10496;  // 0: any free port (tests)
  // Credentials already built from cert_dir (serveGRPC); null: built here.
  std::shared_ptr<grpc::ServerCredentials> creds{};
  // Where the services start their tasks; empty: a task group of the server's own.
  tasks::Spawner spawn{};
  // The owner's stop: handlers doing long work with peers end it when this is requested. Empty
  // (no stop state): the server's own task group's token.
  std::stop_token stop{};
  // What ClientService's handlers start in other packages (none by default).
  service::ClientServiceHooks client_hooks{};
  // The owner's management channel (none by default: the calls that need it fail).
  service::SessionHooks session{};
  // Where calls and server events are recorded for the diagnostics pages; not owned, outlives
  // the server. Null: records of the server's own.
  service::Diagnostics* records = nullptr;
  // What the Network service starts and stops the tunnel with; not owned, outlives the server.
  // Null: the tunnel is not part of this server.
  tunnel::Supervisor* supervisor = nullptr;
  // The rules and patterns the Baseline service checks with; not owned, outlives the server.
  // Null: no rules (every rule-based item stays unchecked).
  baseline::Engine* baseline = nullptr;
};

// A started server with its registered services.
class RunningServer {
 public:
  // Waits for a shutdown still in progress to end.
  virtual ~RunningServer() = default;
  virtual int Port() const = 0;
  virtual void Wait() = 0;
  // Stops listening, cancels the calls in progress and waits for every handler to return.
  virtual void Shutdown() = 0;
  // The same, waiting only until `until`: false when handlers still run then (one stuck on a
  // peer); the shutdown then goes on by itself.
  virtual bool ShutdownBy(std::chrono::steady_clock::time_point until) = 0;
};

// Builds, registers the services of this flavour and starts listening. Errors: unusable CA
// (returned, not fatal here) or "grpc listen error : <reason>" (logged).
Result<std::unique_ptr<RunningServer>> StartGrpcServer(const ServerConfig& config);

// gRPC's own log entries go to the service log at the matching level (a refused handshake is an
// error there) instead of standard error, which a service has none of.
void RouteGrpcLogToServiceLog();

// The diagnostics listener (null when it could not start) and the control API server.
struct Serving {
  std::unique_ptr<DiagnosticsListener> diagnostics;
  std::unique_ptr<RunningServer> server;
};

// What the servers show or call of the service core's engines; each must outlive them.
struct ServingEngines {
  const dns::Resolver* resolver = nullptr;   // the diagnostics' DNS page
  tunnel::Supervisor* supervisor = nullptr;  // the Network service's tunnel start and stop
  baseline::Engine* baseline = nullptr;      // the Baseline service's rules and patterns
};

// The service's servers: starts the diagnostics listener, then serves on 127.0.0.1:grpcPort and
// returns once listening; both use `records`, which must outlive them. Unusable CA: exit code 1;
// port that cannot be bound: exit code 2, so the service manager restarts the service.
Serving serveGRPC(const tasks::Spawner& spawn, std::stop_token stop,
                  service::ClientServiceHooks client_hooks, service::SessionHooks session,
                  service::Diagnostics& records, const ServingEngines& engines = {});

}  // namespace brim::client
