/*
 * Reads the CA, certificate and key files into memory and tests them as PEM, stopping at the first
 * fault. LoadCredentials fills the caller's texts, then CheckCredentialTexts parses them through
 * OpenSSL memory buffers and compares key, certificate and clock. The OpenSSL objects sit in
 * unique_ptr holders, so an early return frees whatever was parsed until then.
 */
#include "tools/brimctl/credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace brim::ctl {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO points into the string without copying it, so the text must outlive the returned BIO.
Bio Memory(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Cert FirstCert(const std::string& pem) {
  Bio bio = Memory(pem);
  if (!bio) return nullptr;
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A key protected by a passphrase must fail here rather than prompt on the terminal.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return -1; }

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  return !in.bad();
}

}  // namespace

std::optional<LocalFault> CheckCredentialTexts(const CredentialTexts& texts, std::time_t now) {
  if (!FirstCert(texts.ca)) return LocalFault::kCaNotPem;
  Cert cert = FirstCert(texts.cert);
  if (!cert) return LocalFault::kCertNotPem;
  Bio key_bio = Memory(texts.key);
  Key key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr)
                  : nullptr);
  if (!key) return LocalFault::kKeyNotPem;
  if (X509_check_private_key(cert.get(), key.get()) != 1) return LocalFault::kKeyMismatch;
  std::time_t at = now;
  // X509_cmp_time does not report equality: a time equal to `at` counts as earlier. A certificate
  // whose notAfter is exactly now is therefore expired, while one whose notBefore is exactly now
  // is already valid.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &at) < 0) return LocalFault::kCertExpired;
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &at) > 0) {
    return LocalFault::kCertNotYetValid;
  }
  return std::nullopt;
}

// When a file cannot be read, the texts read before it stay in `texts`, so the caller must look at
// the fault first.
std::optional<LocalFault> LoadCredentials(const Credentials& files, CredentialTexts& texts) {
  if (!ReadFile(files.ca, texts.ca)) return LocalFault::kCaUnreadable;
  if (!ReadFile(files.cert, texts.cert)) return LocalFault::kCertUnreadable;
  if (!ReadFile(files.key, texts.key)) return LocalFault::kKeyUnreadable;
  auto fault = CheckCredentialTexts(texts, std::time(nullptr));
  ERR_clear_error();  // what OpenSSL queued is told through the fault
  return fault;
}

}  // namespace brim::ctl
