#include "daemon/service/common/utils/trust.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "platform/trust_store.h"

namespace brim::utils {

namespace {

std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// libcurl hands over each new OpenSSL context here before it connects.
CURLcode TrustNewContext(CURL* /*curl*/, void* ssl_ctx, void* /*user*/) {
  return UseSystemTrust(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

Status AddTrustedRoots(SSL_CTX* ctx, const std::vector<std::string>& der_roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  size_t added = 0;
  for (const auto& der : der_roots) {
    const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* next = begin;
    X509* cert = d2i_X509(nullptr, &next, static_cast<long>(der.size()));
    // Trailing bytes mean the entry is not one certificate: skip it rather than guess.
    if (cert != nullptr && next == begin + der.size() && X509_STORE_add_cert(store, cert) == 1) {
      ++added;
    }
    X509_free(cert);
  }
  ERR_clear_error();
  if (added == 0) {
    return MakeError("none of the system's " + std::to_string(der_roots.size()) +
                     " trusted roots could be loaded");
  }
  return Ok();
}

void InitTlsLibrary() {
  if (!platform::TlsLibraryFoldersAreSystemFolders()) {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  }
}

Status UseSystemTrust(SSL_CTX* ctx) {
  if (ctx == nullptr) return MakeError("cannot load the system trust store: no TLS context");
  auto roots = platform::SystemRootCertificates();
  if (!roots) return MakeError("cannot load the system trust store: " + roots.message());
  if (platform::TlsLibraryFoldersAreSystemFolders()) {
    // The built-in paths, or SSL_CERT_FILE / SSL_CERT_DIR where set.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return MakeError("cannot load the system trust store: " + OpenSslReason());
    }
  } else if (const char* bundle = std::getenv("SSL_CERT_FILE");  // NOLINT(concurrency-mt-unsafe)
             bundle != nullptr && *bundle != '\0') {
    if (SSL_CTX_load_verify_file(ctx, bundle) != 1) {
      return MakeError("cannot load the CA bundle named by SSL_CERT_FILE: " + OpenSslReason());
    }
  }
  if (roots->empty()) return Ok();
  if (auto added = AddTrustedRoots(ctx, *roots); !added) {
    return MakeError("cannot load the system trust store: " + added.message());
  }
  return Ok();
}

Status UseSystemTrust(const platform::CurlApi& curl, CURL* handle) {
  if (handle == nullptr) return MakeError("cannot load the system trust store: no request");
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* bundle = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): never set by us
    if (bundle != nullptr && *bundle != '\0') {
      if (curl.easy_setopt(handle, CURLOPT_CAINFO, bundle) != CURLE_OK) {
        return MakeError(std::string("cannot use the CA bundle named by ") + name);
      }
      break;
    }
  }
  auto roots = platform::SystemRootCertificates();
  if (!roots) return MakeError("cannot load the system trust store: " + roots.message());
  if (roots->empty()) return Ok();  // libcurl's own default bundle is the system's
  // The system's roots go into each OpenSSL context libcurl makes; a libcurl on another TLS
  // library reads the system's store itself when told to.
  if (curl.easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &TrustNewContext) == CURLE_OK) return Ok();
  if (curl.easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) ==
      CURLE_OK) {
    return Ok();
  }
  return MakeError("cannot load the system trust store: libcurl takes no trusted roots");
}

}  // namespace brim::utils
