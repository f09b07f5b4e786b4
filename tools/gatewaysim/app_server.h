// An application behind the gateway: a plain HTTP server answering GET / with a known body, bound
// to an address of the application network, so a client can prove its traffic went through the
// tunnel.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"

namespace brim::gatewaysim {

inline constexpr std::string_view kAppBody = "brim application: hello through the tunnel\n";

class AppServer {
 public:
  AppServer();
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Binds host:port (port 0: any free port) and serves on a thread of its own.
  Status Start(const std::string& host, int port);
  void Stop();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brim::gatewaysim
