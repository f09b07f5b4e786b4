/*
 * Serves one fixed text at "/" over HTTP from a background thread. Start binds first, so that
 * port() is known and bind errors are returned, and then listens on the thread.
 */
#include "tools/gatewaysim/app_server.h"

#include <httplib.h>

#include <thread>

namespace brim::gatewaysim {

struct AppServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
};

AppServer::AppServer() : impl_(std::make_unique<Impl>()) {
  impl_->server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kAppBody), "text/plain");
  });
}

AppServer::~AppServer() { Stop(); }

Status AppServer::Start(const std::string& host, int port) {
  if (port == 0) {
    impl_->port = impl_->server.bind_to_any_port(host);
  } else if (impl_->server.bind_to_port(host, port)) {
    impl_->port = port;
  }
  // Covers both ways of binding; the port stays -1 after a failure.
  if (impl_->port <= 0) {
    impl_->port = -1;
    return MakeError("the application server cannot bind " + host + ":" + std::to_string(port));
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  return {};
}

void AppServer::Stop() {
  if (impl_->thread.joinable()) {
    // Makes listen_after_bind return; without it the join would wait forever.
    impl_->server.stop();
    impl_->thread.join();
  }
}

int AppServer::port() const { return impl_->port; }

}  // namespace brim::gatewaysim
