/*
 * Brings up a mutually authenticated gRPC server together with a plain HTTP diagnostics listener,
 * and shuts the gRPC side down without tying callers to slow handlers. serveGRPC drives the start:
 * diagnostics first, then credentials from the PEM files, then StartGrpcServer, which creates the
 * services, registers them and binds the port. Failures come back as Result values up to serveGRPC
 * and getGRPCCreds, which turn them into process exit codes. The server object owns the services,
 * plus a task group and records that stand in when the config supplies none, so its member order
 * and its shutdown thread decide what may still be used during teardown.
 */
#include "daemon/service/client/grpc_server.h"
#include "daemon/service/common/utils/utils.h"

#include <grpc/support/log.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon/constant/constant.h"
#include "daemon/logger/logger.h"
#include "daemon/service/client/call_interceptor.h"
#include "daemon/service/client/diagnostics.h"
#include "daemon/service/client/server_limits.h"
#include "daemon/service/client/service/baseline_service.h"
#include "daemon/service/client/service/client_service.h"
#include "daemon/service/client/service/network_service.h"
#include "daemon/service/client/service/security_service.h"
#include "daemon/service/client/service/user_service.h"
#include "daemon/service/session/portal.h"
#include "daemon/service/state/state.h"
#include "platform/host.h"
#include "platform/thread_name.h"

namespace brim::client {
namespace {

// An empty file gives an empty string, not an error, so it is the PEM parsing that later rejects
// it. errno is read straight after the failed open, before another call can change it.
Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return MakeError("open " + path + ": " + std::generic_category().message(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest. An empty queue
// means the parser met nothing but the end of the data, which gets a plain message instead of an
// error code.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data found";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Counts the certificates in a PEM text; an error when there is none or one does not parse.
Result<int> CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  // Reaching the end of the data is the normal way out of the loop.
  auto last = ERR_peek_last_error();
  // Only the end-of-data error is dropped; any other stays queued for OpenSslReason. An empty file
  // therefore ends with count 0 and an empty queue, and reports "no PEM data found".
  if (ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  BIO_free(bio);
  if (count == 0) return MakeError(OpenSslReason());
  ERR_clear_error();
  return count;
}

// Checks that the certificate and private key parse and belong together.
Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // Reads only the first certificate in the text, so in a file holding a chain the server's own
  // certificate must come first to be matched against the key. The parsed objects do not refer to
  // the BIOs, which can be freed at once.
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  if (cert == nullptr) return MakeError("failed to find any PEM data in certificate input");
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  Status result;
  if (key == nullptr) {
    result = MakeError("failed to find any PEM data in key input");
  } else if (X509_check_private_key(cert, key) != 1) {
    result = MakeError("private key does not match public key");
  }
  // Also reached with a null key, which EVP_PKEY_free accepts. A default Status means success, so
  // result stays good unless one of the branches above set an error.
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  return result;
}

// Adds a slash only where one is needed: "certs" and "ca.pem" give "certs/ca.pem", while a folder
// already ending in either kind of slash is used as it is. An empty folder gives the bare name,
// relative to the working directory.
std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Why host:port cannot be bound, for the log line (gRPC does not say).
std::string BindFailureReason(const std::string& host, int port) {
  std::string reason = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  auto* network = platform::Current().network;
  if (network == nullptr) return reason + "the server could not be started";
  // Tries the same address again after gRPC has failed, so the answer describes the port as it is
  // now. If the probe succeeds, for example because the port has been freed meanwhile, only the
  // general text can be given.
  auto probe = network->ProbeTcpListen(host, port);
  return reason + (probe ? std::string("the server could not be started") : probe.message());
}

class GrpcServer final : public RunningServer {
 public:
  // The shutdown thread uses this object's members, so it must end before they are destroyed. This
  // can block as long as a handler runs, even after ShutdownBy returned false. Without a shutdown
  // there is no thread to join.
  ~GrpcServer() override {
    if (shutdown_.joinable()) shutdown_.join();
  }

  int Port() const override { return port_; }
  void Wait() override { server_->Wait(); }
  void Shutdown() override {
    std::unique_lock lock(shutdown_mutex_);
    BeginShutdownLocked();
    shutdown_changed_.wait(lock, [this] { return shut_down_; });
  }
  // May be called repeatedly, and mixed with Shutdown: the first call starts the thread and later
  // ones only wait for the same flag. With `until` already past, it still starts the shutdown and
  // returns the flag's present value.
  bool ShutdownBy(std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(shutdown_mutex_);
    BeginShutdownLocked();
    return shutdown_changed_.wait_until(lock, until, [this] { return shut_down_; });
  }

  // The services' tasks when the caller gives no spawner, and the records when the caller gives
  // none; both outlive the server.
  tasks::TaskGroup own_tasks_;
  service::Diagnostics own_records_;
  // Declared before server_ so that it is destroyed after it: the server is built with raw
  // pointers to these services. The services in turn may hold references to own_records_, which is
  // declared earlier still.
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  // Filled in by gRPC through a pointer while the server is being built; still 0 afterwards means
  // the port was not bound.
  int port_ = 0;

 private:
  // gRPC cancels the calls at once but waits for every handler to return, however long a
  // handler waits on a peer; that wait runs on a thread of its own, so a caller can stop waiting.
  void BeginShutdownLocked() {
    // The thread stays joinable until the destructor joins it, even once it has finished, so this
    // also stops a second shutdown from starting after the first is complete.
    if (shutdown_.joinable()) return;
    shutdown_ = std::thread([this] {
      platform::NameThisThread("grpc shutdown");
      // Runs without the mutex. Were it held here, a caller in ShutdownBy could not take it back
      // when its time is up and would wait for the handlers after all.
      server_->Shutdown(std::chrono::system_clock::now());
      std::lock_guard lock(shutdown_mutex_);
      shut_down_ = true;
      shutdown_changed_.notify_all();
    });
  }

  // Guards the starting of shutdown_ as well as the flag. The destructor reads shutdown_ without
  // it, so no other thread may still be calling in by then.
  std::mutex shutdown_mutex_;
  std::condition_variable shutdown_changed_;
  bool shut_down_ = false;  // under shutdown_mutex_
  std::thread shutdown_;
};

// The services of this flavour, in registration order. Services still to come take their
// place in this list: BaselineService, ClientService, NetworkService, UserService, then
// SecurityService in the browser flavour only.
std::vector<std::unique_ptr<grpc::Service>> MakeServices(
    service::Diagnostics& records, const tasks::Spawner& spawn, const std::stop_token& stop,
    service::ClientServiceHooks client_hooks, const service::SessionHooks& session,
    tunnel::Supervisor* supervisor, baseline::Engine* baseline) {
  // Replaces any spawner the caller put in the hooks, so ClientService starts its tasks in the
  // same place as the other services.
  client_hooks.spawn = spawn;
  auto network = service::NetworkDeps::Defaults();
  // Without a supervisor, the tunnel functions stay as NetworkDeps::Defaults() set them. The
  // lambdas keep the raw pointer, which is why the supervisor must outlive the services.
  if (supervisor != nullptr) {
    network.start_tunnel = [supervisor] { supervisor->StartTunnel(); };
    network.stop_tunnel = [supervisor] { supervisor->StopTunnel(); };
  }
  std::vector<std::unique_ptr<grpc::Service>> services;
  services.push_back(std::make_unique<service::BaselineService>(  // 1
      records, spawn, timing::RealClock(), session.report_baseline,
      baseline != nullptr ? baseline->Options() : baseline::CheckOptions{}));
  services.push_back(std::make_unique<service::ClientService>(records, std::move(client_hooks)));
  if (session.connect_mgm) {
    // Adapts a function that takes an argument to one that takes none, by passing a
    // default-constructed value. The lambda keeps its own copy of the function, independent of
    // `session`.
    network.connect_mgm = [connect = session.connect_mgm] { return connect({}); };
  }
  if (session.curl != nullptr) {
    // The `stop` here is the one passed with each probe and hides the function's parameter of the
    // same name, so a single probe can be ended without stopping the service.
    network.web_reachable = [curl = session.curl](const std::stop_token& stop) {
      return ::brim::session::WebIsReachable(*curl, service::WebProbeUrl(), stop);
    };
  }
  services.push_back(std::make_unique<service::NetworkService>(records, std::move(network), spawn));
  services.push_back(std::make_unique<service::UserService>(records, session, spawn, stop));  // 4
  if (constant::IsBrowserFlavour()) {
    services.push_back(std::make_unique<service::SecurityService>(records));  // 5
  }
  return services;
}

}  // namespace

// The fallback is worked out even when the variable is set. Without a system layer the folder is
// "./certs", relative to the working directory.
std::string CertDir() {
  auto* system = platform::Current().system;
  std::string exe_dir = system != nullptr ? system->ExecutableDir() : std::string(".");
  return utils::EnvOr("BRIM_CERT_DIR", JoinPath(exe_dir, "certs"));
}

Result<std::shared_ptr<grpc::ServerCredentials>> BuildGRPCCreds(const std::string& cert_dir) {
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);

  auto cert = ReadFileText(JoinPath(cert_dir, kServerCertFile));
  auto key = ReadFileText(JoinPath(cert_dir, kServerKeyFile));
  Status pair_status;
  if (!cert) {
    pair_status = cert.error();
  } else if (!key) {
    pair_status = key.error();
  } else {
    pair_status = CheckKeyPair(*cert, *key);
  }
  if (pair_status) {
    // Both texts can be read here: pair_status is good only if the last branch ran, and that needs
    // both files to have been read.
    options.pem_key_cert_pairs.push_back({*key, *cert});
  } else {
    logger::Error("Failed to load server key pair: ", pair_status.message());
  }

  auto ca = ReadFileText(JoinPath(cert_dir, kCaFile));
  if (!ca) return MakeError("Failed to append client CA certificate: " + ca.message());
  // The count serves only as a check that the text holds a certificate; gRPC is given the whole
  // PEM text and parses it itself.
  if (auto count = CountCertificates(*ca); !count) {
    return MakeError("Failed to append client CA certificate: " + count.message());
  }
  options.pem_root_certs = *ca;

  if (options.pem_key_cert_pairs.empty()) {
    // Without a key pair the server still runs, and every handshake fails: the TLS
    // credentials get no identity to present.
    grpc::experimental::TlsServerCredentialsOptions tls_options(
        std::make_shared<grpc::experimental::StaticDataCertificateProvider>(*ca));
    // The provider holds only the CA, so the roots have to be watched to be used at all, while the
    // identity watch finds nothing to present.
    tls_options.watch_root_certs();
    tls_options.watch_identity_key_cert_pairs();
    tls_options.set_cert_request_type(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    return grpc::experimental::TlsServerCredentials(tls_options);
  }
  return grpc::SslServerCredentials(options);
}

std::shared_ptr<grpc::ServerCredentials> getGRPCCreds(const std::string& cert_dir) {
  auto creds = BuildGRPCCreds(cert_dir);
  if (!creds) {
    logger::Fatal(creds.message());
    std::cerr << "fatal: " << creds.message() << std::endl;
    // std::_Exit flushes nothing, so the log is written out first; std::endl has already flushed
    // standard error.
    logger::Sync();
    // Other tasks are running: end without static destructors, which could wait on them forever.
    std::_Exit(1);
  }
  return *creds;
}

Result<std::unique_ptr<RunningServer>> StartGrpcServer(const ServerConfig& config) {
  Result<std::shared_ptr<grpc::ServerCredentials>> creds = config.creds;
  // A null config.creds first makes a successful Result holding a null pointer, which this
  // replaces. With credentials given, cert_dir is not read.
  if (config.creds == nullptr) creds = BuildGRPCCreds(config.cert_dir);
  if (!creds) return creds.error();

  // Created before the builder is filled because the builder and the services receive pointers and
  // references into it: the port field, the records and the task group. It lives on the heap, so
  // these stay valid when ownership passes to the caller.
  auto server = std::make_unique<GrpcServer>();
  service::Diagnostics& records =
      config.records != nullptr ? *config.records : server->own_records_;
  grpc::ServerBuilder builder;
  std::string address = config.host + ":" + std::to_string(config.port);
  builder.AddListeningPort(address, *creds, &server->port_);
  // No port reuse: a second server on the same port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  ApplyServerLimits(builder);
  // Every call the server sees, streams and unknown methods included, reaches /debug/requests.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> recorders;
  recorders.push_back(MakeCallRecorderFactory(records));
  builder.experimental().SetInterceptorCreators(std::move(recorders));
  // The two fallbacks are chosen separately: a config with a spawner but no stop state still gets
  // the token of the server's own task group.
  server->services_ =
      MakeServices(records, config.spawn ? config.spawn : server->own_tasks_.AsSpawner(),
                   config.stop.stop_possible() ? config.stop : server->own_tasks_.Token(),
                   config.client_hooks, config.session, config.supervisor, config.baseline);
  for (auto& service : server->services_) builder.RegisterService(service.get());

  server->server_ = builder.BuildAndStart();
  if (!server->server_ || server->port_ == 0) {
    auto reason = BindFailureReason(config.host, config.port);
    logger::Error("grpc listen error : ", reason);
    // Returning the error destroys the server and its own records, so this event can be seen later
    // only when the caller supplied the records.
    records.RecordEvent("listen error: " + reason);
    return MakeError("grpc listen error : " + reason);
  }
  std::string bound = config.host + ":" + std::to_string(server->port_);
  logger::Info("grpc service is running on : ", bound);
  records.RecordEvent("serving on " + bound);
  return std::unique_ptr<RunningServer>(std::move(server));
}

void RouteGrpcLogToServiceLog() {
  // Sets one handler for the whole process, so it covers every gRPC client and server in it. gRPC
  // takes a plain function pointer, which is why the lambda captures nothing.
  gpr_set_log_function([](gpr_log_func_args* entry) {
    const std::string text = logger::EscapeOutside(entry->message != nullptr ? entry->message : "");
    switch (entry->severity) {
      case GPR_LOG_SEVERITY_DEBUG:
        logger::Debug("[grpc] ", text);
        break;
      case GPR_LOG_SEVERITY_INFO:
        logger::Info("[grpc] ", text);
        break;
      case GPR_LOG_SEVERITY_ERROR:
        logger::Error("[grpc] ", text);
        break;
    }
  });
}

Serving serveGRPC(const tasks::Spawner& spawn, std::stop_token stop,
                  service::ClientServiceHooks client_hooks, service::SessionHooks session,
                  service::Diagnostics& records, const ServingEngines& engines) {
  // Destroying a Serving ends the control server before the diagnostics listener, the reverse of
  // their declaration, so the pages can still be served while the control server winds down.
  Serving serving;
  // A diagnostics listener that cannot start is logged only.
  if (auto started = StartDiagnostics(DiagnosticsPort(), records, engines.resolver)) {
    serving.diagnostics = std::move(*started);
    logger::Info("diagnostics listening on 127.0.0.1:", serving.diagnostics->Port());
  } else {
    logger::Error(started.message());
  }

  auto cert_dir = CertDir();
  auto creds = getGRPCCreds(cert_dir);  // an unusable CA ends the process here
  // The named fields must stay in the order ServerConfig declares them. As the credentials are
  // already built, the only error this call can return is a failure to listen.
  auto server = StartGrpcServer({.cert_dir = cert_dir,
                                 .host = "127.0.0.1",
                                 .port = state::Flags.Get().grpcPort,
                                 .creds = creds,
                                 .spawn = spawn,
                                 .stop = std::move(stop),
                                 .client_hooks = std::move(client_hooks),
                                 .session = std::move(session),
                                 .records = &records,
                                 .supervisor = engines.supervisor,
                                 .baseline = engines.baseline});
  if (!server) {
    logger::Sync();
    // std::_Exit skips the usual flushing of C streams and runs no destructors, so the log and the
    // open streams are flushed by hand and the diagnostics listener simply ends with the process.
    std::fflush(nullptr);
    std::_Exit(2);
  }
  serving.server = std::move(*server);
  return serving;
}

}  // namespace brim::client
