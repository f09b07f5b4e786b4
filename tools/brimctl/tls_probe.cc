#include "tools/brimctl/tls_probe.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string_view>

namespace brim::ctl {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int Connect(const std::string& host, const std::string& port, int timeout_seconds) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (auto* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) continue;
    // Every read and write below is bounded by the timeout: a silent peer cannot hold us.
    timeval limit{timeout_seconds, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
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
  const Fd fd(Connect(host, port, timeout_seconds));
  if (fd.get() < 0) return TlsPeer::kUnknown;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return TlsPeer::kUnknown;
  if (int rc = SSL_connect(ssl.get()); rc != 1) {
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
  if (int rc = SSL_write(ssl.get(), kPreface, sizeof(kPreface) - 1); rc <= 0) {
    return PeerSentAlert(ssl.get(), rc) ? TlsPeer::kRefusedUs : TlsPeer::kClosedAtOnce;
  }
  std::array<char, 64> buf{};
  const int rc = SSL_read(ssl.get(), buf.data(), static_cast<int>(buf.size()));
  if (rc > 0) return TlsPeer::kSpeaksHttp2;
  if (PeerSentAlert(ssl.get(), rc)) return TlsPeer::kRefusedUs;
  const int kind = SSL_get_error(ssl.get(), rc);
  // A read time-out is a silent peer, not one that closed.
  if (kind == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return TlsPeer::kUnknown;
  }
  return TlsPeer::kClosedAtOnce;
}

}  // namespace brim::ctl
