// The local DNS resolver (Windows 7 steering): answers PTR and localhost itself, sends
// application names to the gateway's DNS inside the tunnel and everything else to the machine's
// DNS servers, relaying the replies unchanged.
#pragma once

#include <atomic>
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
#include "daemon/lib/tasks/task_group.h"
#include "daemon/service/state/state.h"

namespace brim::dns {

struct ResolverOptions {
  std::string listen_address = "127.0.0.1";  // loopback only: the machine's own queries
  uint16_t listen_port = 53;                 // 0: any free port (see Resolver::port())
  uint16_t upstream_port = 53;               // of the gateway's DNS and the machine's servers
  std::vector<std::string> default_servers;  // when no server is known; empty: the defaults
  std::chrono::milliseconds exchange_timeout{2000};  // per server, through timing::Scaled
  // Forwarded queries waiting for an upstream at once; a query past it is dropped (the asker
  // times out), so a flood holds at most this many sockets.
  size_t max_in_flight = 256;
  std::function<bool()> is_windows7;  // CheckLocalDNS does nothing otherwise
  // The real ones: port from BRIM_LOCAL_DNS_PORT (read once, default 53), the OS version.
  static ResolverOptions Defaults();
};

// Owned by the service core; the DNS steering starts and stops it, the diagnostics page reads it.
class Resolver {
 public:
  // The server watcher runs as a task started through `spawn`.
  Resolver(tasks::Spawner spawn, ResolverOptions options);
  ~Resolver();  // stops serving (joining its threads) and tells the server watcher to end
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Probes the listening port (Windows 7 only) and starts the server watcher, once: a later
  // call only probes.
  void CheckLocalDNS();
  // True when the resolver was started.
  bool StartupLocalDNS();
  void StopLocalDNS();
  // Stops the server, joining its threads, and ends the server watcher (the service's stop).
  void Shutdown();

  // The machine's DNS servers as last collected (never null).
  std::shared_ptr<const std::vector<std::string>> UpstreamServers() const;
  // The port the running server listens on; 0 when none runs.
  uint16_t port() const;
  // The port it binds when it starts (0: any free one).
  uint16_t listen_port() const { return options_.listen_port; }
  // Forwarded queries that no server answered, since the resolver was made.
  uint64_t UnansweredQueries() const { return unanswered_.load(); }

 private:
  struct Server;
  // What the server watcher writes; shared with its task, which may end after the resolver.
  struct Upstream {
    std::mutex mutex;
    std::shared_ptr<const std::vector<std::string>> servers;  // under mutex
    std::stop_source stop;                                    // the resolver has ended
  };

  // The server watcher's body: keeps `upstream` to the saved interfaces' servers until `stop` or
  // the resolver's end.
  static void RunDNSServerWatcher(Upstream& upstream,
                                  observer::Stream<state::InterfaceDnsMap> changes,
                                  const std::stop_token& stop);

  const tasks::Spawner spawn_;
  const ResolverOptions options_;
  mutable std::mutex mutex_;  // start, stop and the probe, one at a time
  std::shared_ptr<Server> server_;
  bool watching_ = false;  // under mutex_
  // Counted by the server's exchanges.
  mutable std::atomic<uint64_t> unanswered_{0};
  const std::shared_ptr<Upstream> upstream_;
};

// Writes the resolver state and its plain copy together.
void SetLocalDnsState(state::ConnectionState value);

}  // namespace brim::dns
