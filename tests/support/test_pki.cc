/*
 * Makes EC P-256 keys and short-lived certificates with OpenSSL and returns them as PEM text, next
 * to two file helpers. MakeCa signs a certificate with its own key; IssueCert parses the CA's PEM
 * again on each call, so the Pem value is all a caller keeps between the two. Both take a
 * certificate from NewCert, set the issuer, add extensions and sign last, because the signature
 * covers what was set before it. The serial counter in NewCert is the only state shared between
 * calls.
 */
#include "tests/support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace brim::testsupport {
namespace {

// Being noreturn, it lets callers use a checked pointer straight after the check.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) Die("EVP_EC_gen");
  return key;
}

// The null cipher and password arguments leave the key unencrypted, so ReadKey can load it without
// a passphrase.
std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("PEM_write_bio_PrivateKey");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data yields a pointer into the BIO's own buffer, so the text is copied before
  // BIO_free.
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_X509(bio, cert) != 1) Die("PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

KeyPtr ReadKey(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  if (!key) Die("PEM_read_bio_PrivateKey");
  return key;
}

CertPtr ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
  BIO_free(bio);
  if (!cert) Die("PEM_read_bio_X509");
  return cert;
}

// The context gives OpenSSL both certificates: the subject key identifier is hashed from cert's
// public key, the authority key identifier is taken from issuer. The public key must therefore be
// set first, as NewCert does.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Die("X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so ext still has to be freed here; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr NewCert(EVP_PKEY* key, const std::string& common_name) {
  // Shared by the whole process, so certificates from one CA get distinct serials, starting at
  // 1000, even when threads issue them at once.
  static std::atomic<long> serial{1000};
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial.fetch_add(1));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  // This points into the certificate, so adding the entry edits the subject in place and nothing
  // is freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

}  // namespace

Pem MakeCa(const std::string& common_name) {
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), common_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // IssueCert relies on this identifier: its keyid:always setting fails when the issuer has none.
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Die("X509_sign");
  return Pem{CertPem(cert.get()), KeyPem(key.get())};
}

Pem IssueCert(const Pem& ca, const CertSpec& cert_spec) {
  KeyPtr ca_key = ReadKey(ca.key);
  CertPtr ca_cert = ReadCert(ca.cert);
  KeyPtr key = NewKey();
  CertPtr cert = NewCert(key.get(), cert_spec.common_name);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyAgreement");
  // With both flags set this becomes serverAuth,clientAuth; with neither, the extension is left
  // out, since an empty value is no valid list.
  std::string usage;
  if (cert_spec.server) usage += "serverAuth";
  if (cert_spec.client) usage += std::string(usage.empty() ? "" : ",") + "clientAuth";
  if (!usage.empty()) AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, usage);
  // One name and one address give, for example, DNS:localhost,IP:127.0.0.1.
  std::string san;
  for (const auto& dns : cert_spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : cert_spec.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  AddExtension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) Die("X509_sign");
  return Pem{CertPem(cert.get()), KeyPem(key.get())};
}

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Die("writing a test file");
}

std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, hence the writable buffer. Removing the
  // directory is left to the caller.
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
  return pattern;
}

}  // namespace brim::testsupport
