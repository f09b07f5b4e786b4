// The gateway's and the portal's TLS trust on Windows: peers are verified against the system's
// ROOT store (and SSL_CERT_FILE, which tests use), never against roots planted in OpenSSL's
// build-time folders, which resolve on the current drive where any user may create them; nor is
// OpenSSL's configuration file read from there. Handshakes run over memory pipes.
#include <windows.h>
// After windows.h.
#include <wincrypt.h>
// With the service's own flags: a header that set OpenSSL up from a static constructor (as
// cpp-httplib does with its TLS support) would read the configuration before main could stop it.
#include <httplib.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/service/common/utils/trust.h"
#include "tests/win32/check.h"

namespace {

namespace fs = std::filesystem;

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Context = std::unique_ptr<SSL_CTX, Free>;
using Session = std::unique_ptr<SSL, Free>;

struct Issued {
  Key key;
  Cert cert;
};

// A certificate for `name`, a CA's when `issuer` is null (self-signed), else a server's.
Issued Issue(const char* name, const Issued* issuer, long serial) {
  Issued out{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* cert = out.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_pubkey(cert, out.key.get());
  const X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, const_cast<X509*>(signer), cert, nullptr, nullptr, 0);
  const char* constraints = issuer != nullptr ? "critical,CA:FALSE" : "critical,CA:TRUE";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, constraints);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string Der(X509* cert) {
  unsigned char* data = nullptr;
  const int size = i2d_X509(cert, &data);
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(size > 0 ? size : 0));
  OPENSSL_free(data);
  return der;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Adds the certificate to the user's roots in the registry, or removes it. Wine's "ROOT" store,
// which the service reads, takes no additions of its own but shows those, once written (at close).
bool UserRoots(const std::string& der, bool add) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return false;
  const auto* data = reinterpret_cast<const BYTE*>(der.data());
  const auto size = static_cast<DWORD>(der.size());
  bool done = false;
  if (add) {
    done = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, data, size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  } else if (const CERT_CONTEXT* wanted =
                 ::CertCreateCertificateContext(X509_ASN_ENCODING, data, size)) {
    const CERT_CONTEXT* found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                             CERT_FIND_EXISTING, wanted, nullptr);
    done = found != nullptr && ::CertDeleteCertificateFromStore(found) != FALSE;  // frees found
    ::CertFreeCertificateContext(wanted);
  }
  return ::CertCloseStore(store, 0) != FALSE && done;
}

// A client context set up as the management channel sets up its own.
Context TrustingClient() {
  Context ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  auto trusted = brim::utils::UseSystemTrust(ctx.get());
  if (!trusted) brim::wintest::Fail(__FILE__, __LINE__, trusted.message());
  return ctx;
}

// The client's verdict on a server showing `server`: X509_V_OK when the handshake completed.
long Verify(SSL_CTX* client_ctx, const Issued& server) {
  Context server_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(server_ctx.get(), server.cert.get());
  SSL_CTX_use_PrivateKey(server_ctx.get(), server.key.get());
  Session client(SSL_new(client_ctx));
  Session serving(SSL_new(server_ctx.get()));
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(serving.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(serving.get());
  const auto stuck = [](SSL* ssl, int rc) {
    const int error = SSL_get_error(ssl, rc);
    return rc <= 0 && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
  };
  bool done = false;
  for (int round = 0; round < 20 && !done; ++round) {
    const int client_rc = SSL_do_handshake(client.get());
    const int server_rc = SSL_do_handshake(serving.get());
    done = client_rc == 1 && server_rc == 1;
    if (stuck(client.get(), client_rc) || stuck(serving.get(), server_rc)) break;
  }
  const long verdict = SSL_get_verify_result(client.get());
  if (!done && verdict == X509_V_OK) return X509_V_ERR_UNSPECIFIED;
  return verdict;
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  const fs::path work = fs::path(temp) / L"brim-tls-trust-test";
  fs::create_directories(work / "certs");
  // What another user of the machine could put into OpenSSL's build-time folders: a root of
  // theirs, and a configuration. Wine takes a drive-less path for a Linux one, so those folders
  // cannot be planted in here; the variables OpenSSL reads in their place, through the same
  // calls, stand in for them. The configuration is named before the process starts (by the
  // test's environment), so that a static constructor reaching OpenSSL would read it too.
  const char* planted_config = std::getenv("OPENSSL_CONF");
  if (planted_config == nullptr || !fs::exists(planted_config)) {
    std::fprintf(stderr, "tls trust: OPENSSL_CONF names no planted configuration\n");
    return 1;
  }
  _putenv_s("SSL_CERT_DIR", (work / "certs").string().c_str());

  // As the service's main does, before its first use of OpenSSL.
  brim::utils::InitTlsLibrary();

  const Issued intruder_ca = Issue("intruder CA", nullptr, 1);
  const Issued intruder = Issue("gateway.example", &intruder_ca, 2);
  char hashed[16];
  std::snprintf(
      hashed, sizeof(hashed), "%08lx.0",
      X509_NAME_hash_ex(X509_get_subject_name(intruder_ca.cert.get()), nullptr, nullptr, nullptr));
  WriteText(work / "certs" / hashed, Pem(intruder_ca.cert.get()));

  {
    Context ctx(SSL_CTX_new(TLS_client_method()));
    CHECK(ctx != nullptr);
    CHECK(SSL_CTX_get_min_proto_version(ctx.get()) != TLS1_3_VERSION);  // the file was not read
  }
  {
    Context client = TrustingClient();
    CHECK_EQ(Verify(client.get(), intruder), long{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY});
  }

  // A root is trusted once it is in the system's store.
  const Issued system_ca = Issue("system CA", nullptr, 3);
  const Issued gateway = Issue("gateway.example", &system_ca, 4);
  {
    Context client = TrustingClient();
    CHECK_EQ(Verify(client.get(), gateway), long{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY});
  }
  const std::string der = Der(system_ca.cert.get());
  CHECK(UserRoots(der, true));
  {
    Context client = TrustingClient();
    CHECK_EQ(Verify(client.get(), gateway), long{X509_V_OK});
  }
  CHECK(UserRoots(der, false));

  // SSL_CERT_FILE names a test CA's bundle, as the Linux tests do.
  const Issued test_ca = Issue("test CA", nullptr, 5);
  const Issued portal = Issue("portal.example", &test_ca, 6);
  const fs::path bundle = work / "test-ca.pem";
  WriteText(bundle, Pem(test_ca.cert.get()));
  _putenv_s("SSL_CERT_FILE", bundle.string().c_str());
  {
    Context client = TrustingClient();
    CHECK_EQ(Verify(client.get(), portal), long{X509_V_OK});
    CHECK_EQ(Verify(client.get(), intruder), long{X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY});
  }
  _putenv_s("SSL_CERT_FILE", "");

  std::error_code ec;
  fs::remove_all(work, ec);
  return brim::wintest::Finish("tls trust");
}
