/*
 * Runs an HTTPS server on loopback that plays back preset replies and keeps a record of the
 * refresh and logout calls it received. The constructor loads the certificate and registers the
 * handlers, Start() binds and listens on a second thread, and both POST handlers go through
 * Impl::Serve, which differs only in the reply it is pointed at. Handlers run on the server's
 * threads while the owner changes replies or reads requests, so one mutex guards that shared
 * state. Stop() sets a flag that cuts waiting replies short, then joins the listening thread.
 */
#include "tools/gatewaysim/portal_sim.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <utility>

namespace brim::gatewaysim {

namespace {

struct PemSsl {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;  // further certificates after the leaf

  ~PemSsl() {
    X509_free(cert);
    EVP_PKEY_free(key);
    for (X509* extra : chain) X509_free(extra);
  }
};

// The first certificate in the text is taken as the leaf, and the loop collects the rest until a
// read yields nothing. Text that does not parse leaves cert or key null.
void LoadPem(const std::string& cert_pem, const std::string& key_pem, PemSsl& out) {
  BIO* certs = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  out.cert = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
  while (X509* extra = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) {
    out.chain.push_back(extra);
  }
  BIO_free(certs);
  BIO* key = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  out.key = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  BIO_free(key);
}

}  // namespace

// pem is declared before server, so it is destroyed after it.
struct PortalSim::Impl {
  PemSsl pem;
  std::unique_ptr<httplib::SSLServer> server;
  mutable std::mutex mutex;
  PortalReply refresh;
  PortalReply logout;
  std::vector<PortalRequest> requests;
  std::condition_variable stop_requested;
  bool stopping = false;  // under mutex: waiting handlers give up

  // False when Stop() came first.
  bool WaitUnlessStopping(std::chrono::milliseconds wait) {
    // wait_for returns the predicate's value, so the result is negated: with a 500 ms wait and a
    // stop after 200 ms, this returns false at 200 ms.
    std::unique_lock lock(mutex);
    return !stop_requested.wait_for(lock, wait, [this] { return stopping; });
  }
  bool Stopping() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void Serve(const PortalReply PortalSim::Impl::*which, const httplib::Request& req,
             httplib::Response& res) {
    PortalReply reply;
    {
      // The request is recorded before any delay or hang, so it is visible even if it is never
      // answered. The reply is copied so that the lock is not held while waiting or sending.
      std::lock_guard lock(mutex);
      PortalRequest seen;
      seen.method = req.method;
      seen.path = req.path;
      seen.target = req.target;
      seen.refresh_token = req.get_param_value("refresh_token");
      seen.authorization = req.get_header_value("Authorization");
      seen.content_type = req.get_header_value("Content-Type");
      seen.body = req.body;
      requests.push_back(std::move(seen));
      reply = this->*which;
    }
    if (reply.hang) {
      std::unique_lock lock(mutex);
      stop_requested.wait(lock, [this] { return stopping; });
      return;
    }
    if (reply.delay.count() > 0 && !WaitUnlessStopping(reply.delay)) return;
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    if (reply.endless) {
      // Whole copies are joined until the chunk reaches 64 KiB: a 23-byte body is repeated 2850
      // times, giving 65550 bytes. An empty body would never grow, hence the check in the loop.
      std::string chunk;
      while (!reply.body.empty() && chunk.size() < size_t{64} * 1024) chunk += reply.body;
      res.set_chunked_content_provider(
          "application/json", [this, chunk = std::move(chunk)](size_t, httplib::DataSink& sink) {
            // Ends when the caller stops reading (the write fails) or the portal stops.
            return !Stopping() && sink.write(chunk.data(), chunk.size());
          });
      return;
    }
    if (!reply.truncate_body) {
      res.set_content(reply.body, "application/json");
      return;
    }
    // The announced length is always more than what is sent, even for an empty body: 23 bytes are
    // announced as 87, and 11 are sent.
    const size_t full = reply.body.size() + 64;
    res.set_content_provider(full, "application/json",
                             [body = reply.body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body.data(), body.size() / 2);
                               return false;  // hang up with the body incomplete
                             });
  }
};

PortalSim::PortalSim(const std::string& cert_pem, const std::string& key_pem)
    : impl_(std::make_unique<Impl>()) {
  LoadPem(cert_pem, key_pem, impl_->pem);
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->pem.cert, impl_->pem.key);
  if (SSL_CTX* ctx = impl_->server->ssl_context()) {
    for (X509* extra : impl_->pem.chain) {
      // The context takes over one reference and PemSsl frees its own, so without this extra one
      // the certificate would be freed twice.
      X509_up_ref(extra);
      SSL_CTX_add_extra_chain_cert(ctx, extra);
    }
  }
  Impl* impl = impl_.get();
  impl_->server->Post(std::string(kPortalRefreshPath),
                      [impl](const httplib::Request& req, httplib::Response& res) {
                        impl->Serve(&Impl::refresh, req, res);
                      });
  impl_->server->Post(std::string(kPortalLogoutPath),
                      [impl](const httplib::Request& req, httplib::Response& res) {
                        impl->Serve(&Impl::logout, req, res);
                      });
  // A web page that is always there: the network check's probe in tests and the demo.
  impl_->server->Get(std::string(kPortalProbePath),
                     [](const httplib::Request&, httplib::Response& res) {
                       res.status = 200;
                       res.set_content("ok", "text/plain");
                     });
}

PortalSim::~PortalSim() { Stop(); }

int PortalSim::Start(int port) {
  if (!impl_->server->is_valid()) return -1;
  {
    std::lock_guard lock(impl_->mutex);
    // Cleared so that delays and hangs work again after an earlier Stop().
    impl_->stopping = false;
  }
  // Binding happens on the caller's thread, so a failure can be returned and the port is known
  // before listening starts.
  if (port == 0) {
    port_ = impl_->server->bind_to_any_port("127.0.0.1");
  } else {
    port_ = impl_->server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ < 0) return -1;
  thread_ = std::thread([server = impl_->server.get()] { server->listen_after_bind(); });
  // Serving begins on the new task; wait for it so the first request is not refused.
  for (int i = 0; i < 1000 && !impl_->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

void PortalSim::Stop() {
  if (!impl_) return;
  {
    // Setting the flag under the mutex keeps a handler from missing the wake-up between its check
    // and its wait. Handlers must be woken before the join, which would otherwise wait on a
    // hanging one.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stop_requested.notify_all();
  if (impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

void PortalSim::SetRefreshReply(PortalReply reply) {
  // A request that has already copied its reply keeps the old one.
  std::lock_guard lock(impl_->mutex);
  impl_->refresh = std::move(reply);
}

void PortalSim::SetLogoutReply(PortalReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->logout = std::move(reply);
}

std::vector<PortalRequest> PortalSim::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void PortalSim::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace brim::gatewaysim
