// The local DNS resolver (Windows 7 steering): answers PTR and localhost itself, sends
// application names to the gateway's DNS inside the tunnel and everything else to the machine's
// DNS servers, relaying the replies unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "daemon/lib/observer/property.h"
#include "daemon/service/state/state.h"

namespace brim::dns {

struct ResolverOptions {
  std::string listen_address = "127.0.0.1";  // loopback only: the machine's own queries
  uint16_t listen_port = 53;                 // 0: any free port (see Resolver::port())
  uint16_t upstream_port = 53;               // of the gateway's DNS and the machine's servers
  std::vector<std::string> default_servers;  // when no server is known; empty: the defaults
  std::chrono::milliseconds exchange_timeout{2000};  // per server, through timing::Scaled
  // Threads running the engine. One, as a single-threaded forwarder does: queries still overlap
  // (every exchange is asynchronous), and none is handed from thread to thread on its way.
  int workers = 1;
  std::function<bool()> is_windows7;  // CheckLocalDNS does nothing otherwise
  // The real ones: port from BRIM_LOCAL_DNS_PORT (read once, default 53), the OS version.
  static ResolverOptions Defaults();
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions options);
  ~Resolver();  // stops serving and the server watcher, joining their threads
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Probes the listening port once (Windows 7 only) and starts the server watcher.
  void CheckLocalDNS();
  // True when the resolver was started.
  bool StartupLocalDNS();
  void StopLocalDNS();
  // Stops the server watcher and the server, joining their threads (the service's stop).
  void Shutdown();

  // The server watcher's body over a stream taken by the caller, until `stop` is requested.
  void RunDNSServerWatcher(observer::Stream<state::InterfaceDnsMap> changes,
                           const std::stop_token& stop);

  // The machine's DNS servers as last collected (never null).
  std::shared_ptr<const std::vector<std::string>> UpstreamServers() const;
  // The port the running server listens on; 0 when none runs.
  uint16_t port() const;
  // The port it binds when it starts (0: any free one).
  uint16_t listen_port() const { return options_.listen_port; }

 private:
  struct Server;

  const ResolverOptions options_;
  mutable std::mutex mutex_;  // start, stop and the probe, one at a time
  std::shared_ptr<Server> server_;
  mutable std::mutex upstream_mutex_;
  std::shared_ptr<const std::vector<std::string>> upstream_;
  std::jthread watcher_;
};

// The process-wide resolver with the real options.
Resolver& DefaultResolver();

// The operations as the rest of the system calls them, on DefaultResolver().
void CheckLocalDNS();
bool StartupLocalDNS();
void StopLocalDNS();
// Observes the saved interface DNS for the life of the process; never returns.
void WatchDNSServerState();

// Writes the resolver state and its plain copy together.
void SetLocalDnsState(state::ConnectionState value);

}  // namespace brim::dns
