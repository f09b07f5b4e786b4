#include "tools/brimctl/tls_probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <asio.hpp>

#include "tools/brimctl/io_wait.h"

namespace brim::ctl {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool Connect(asio::io_context& io, asio::ip::tcp::socket& socket, const std::string& host,
             const std::string& port, std::chrono::steady_clock::duration limit) {
  asio::error_code ec;
  const auto endpoints = asio::ip::tcp::resolver(io).resolve(host, port, ec);
  if (ec) return false;
  std::optional<asio::error_code> result;
  asio::async_connect(
      socket, endpoints,
      [&](const asio::error_code& error, const asio::ip::tcp::endpoint&) { result = error; });
  if (!RunFor(io, socket, limit) || !result || *result) return false;
  // OpenSSL's calls return at once from here on; WaitFor bounds every wait for the peer.
  socket.non_blocking(true, ec);
  return !ec;
}

// Waits up to `limit` until the socket is ready for what OpenSSL asked for (`kind`).
bool WaitFor(asio::io_context& io, asio::ip::tcp::socket& socket, int kind,
             std::chrono::steady_clock::duration limit) {
  const auto what = kind == SSL_ERROR_WANT_WRITE ? asio::ip::tcp::socket::wait_write
                                                 : asio::ip::tcp::socket::wait_read;
  bool ready = false;
  socket.async_wait(what, [&](const asio::error_code& error) { ready = !error; });
  return RunFor(io, socket, limit) && ready;
}

// One OpenSSL call on the non-blocking socket, repeated as the socket becomes ready: every wait
// for the peer is bounded by the time-out, so a silent peer cannot hold us. `timed_out` tells a
// silent peer from one that answered with a failure.
template <typename Call>
int Bounded(asio::io_context& io, asio::ip::tcp::socket& socket, SSL* ssl,
            std::chrono::steady_clock::duration limit, bool& timed_out, Call call) {
  timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int rc = call();
    if (rc > 0) return rc;
    const int kind = SSL_get_error(ssl, rc);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return rc;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !WaitFor(io, socket, kind, left)) {
      timed_out = true;
      return rc;
    }
  }
}

// Whether the last failure was a TLS alert the peer sent: a refusal, not a peer that hung up.
bool PeerSentAlert(SSL* ssl, int rc) {
  const int kind = SSL_get_error(ssl, rc);
  bool alert = false;
  if (kind == SSL_ERROR_SSL) {
    while (unsigned long error = ERR_get_error()) {
      const char* reason = ERR_reason_error_string(error);
      if (reason != nullptr && std::string_view(reason).find("alert") != std::string_view::npos) {
        alert = true;
      }
    }
  }
  ERR_clear_error();
  return alert;
}

}  // namespace

TlsPeer ProbeTls(const std::string& host, const std::string& port, const Credentials& files,
                 int timeout_seconds) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return TlsPeer::kUnknown;
  // Only the peer's behaviour is judged here; whether its certificate is trusted gRPC has said.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // TLS 1.2 judges our certificate inside the handshake, so a refusal breaks the handshake
  // instead of looking like a peer that hangs up after it (TLS 1.3).
  (void)SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    return TlsPeer::kUnknown;
  }
  static constexpr std::array<unsigned char, 3> kAlpn = {2, 'h', '2'};
  (void)SSL_CTX_set_alpn_protos(ctx.get(), kAlpn.data(), kAlpn.size());
  const std::chrono::seconds limit(timeout_seconds);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  if (!Connect(io, socket, host, port, limit)) return TlsPeer::kUnknown;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  // OpenSSL takes a Windows SOCKET as an int as well.
  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(socket.native_handle())) != 1) {
    return TlsPeer::kUnknown;
  }
  bool timed_out = false;
  if (int rc =
          Bounded(io, socket, ssl.get(), limit, timed_out, [&] { return SSL_connect(ssl.get()); });
      rc != 1) {
    // Broken off after the server showed its certificate: it did not take ours.
    const bool alert = PeerSentAlert(ssl.get(), rc);
    X509* server = SSL_get_peer_certificate(ssl.get());
    X509_free(server);
    return alert || server != nullptr ? TlsPeer::kRefusedUs : TlsPeer::kUnknown;
  }
  const unsigned char* selected = nullptr;
  unsigned int selected_size = 0;
  SSL_get0_alpn_selected(ssl.get(), &selected, &selected_size);
  if (std::string_view(reinterpret_cast<const char*>(selected), selected_size) != "h2") {
    return TlsPeer::kNoHttp2;
  }
  // The HTTP/2 client preface and an empty SETTINGS frame: an HTTP/2 server answers with its own
  // SETTINGS; a server that rejects our certificate (TLS 1.3) answers with an alert.
  static constexpr char kPreface[] =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00";
  if (int rc = Bounded(io, socket, ssl.get(), limit, timed_out,
                       [&] { return SSL_write(ssl.get(), kPreface, sizeof(kPreface) - 1); });
      rc <= 0) {
    return PeerSentAlert(ssl.get(), rc) ? TlsPeer::kRefusedUs : TlsPeer::kClosedAtOnce;
  }
  std::array<char, 64> buf{};
  const int rc = Bounded(io, socket, ssl.get(), limit, timed_out, [&] {
    return SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
  });
  if (rc > 0) return TlsPeer::kSpeaksHttp2;
  if (PeerSentAlert(ssl.get(), rc)) return TlsPeer::kRefusedUs;
  // A read time-out is a silent peer, not one that closed.
  return timed_out ? TlsPeer::kUnknown : TlsPeer::kClosedAtOnce;
}

}  // namespace brim::ctl
