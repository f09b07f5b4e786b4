// Verifying gateways and portals against the system's trusted roots, for OpenSSL contexts and
// libcurl handles alike. Where the platform hands over its roots (Windows' ROOT store) they are
// added to the context. SSL_CERT_FILE (and CURL_CA_BUNDLE for libcurl) still point both at
// another bundle, as tests do with a test CA. OpenSSL's built-in default roots count only where
// its build-time folders are the system's own (Linux).
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "platform/curl_library.h"
#include "platform/result.h"

namespace brim::utils {

// First thing in main, before anything uses TLS. Where the TLS library's build-time folders are
// not the system's (Windows), OpenSSL reads no configuration file at all: its own lies there, and
// anyone who could create it could load code into the process.
void InitTlsLibrary();

Status UseSystemTrust(SSL_CTX* ctx);
// `curl` is the loaded library that made `handle`.
Status UseSystemTrust(const platform::CurlApi& curl, CURL* handle);

// Adds each DER certificate to the context's store; entries that do not parse are skipped. An
// error when none could be added.
Status AddTrustedRoots(SSL_CTX* ctx, const std::vector<std::string>& der_roots);

}  // namespace brim::utils
