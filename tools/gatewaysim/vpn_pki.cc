/*
 * Makes a complete set of VPN credentials in memory: a self-signed CA, a server and a client
 * certificate signed by it, and a random static key. MakeVpnPki drives the steps in order, as the
 * CA must exist before it can sign. The helpers report failure through Result, and the first
 * failure ends the run, so a caller gets a full VpnPki or an error.
 */
#include "tools/gatewaysim/vpn_pki.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace brim::gatewaysim {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// 256 bytes are the 2048 bits named in the key's text header, which StaticKeyText writes as 16
// lines of 32 hex digits.
constexpr size_t kStaticKeyBytes = 256;
constexpr long kValidSeconds = 30L * 24 * 3600;

// Copies the text out, because the memory belongs to the BIO and goes away with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// No cipher is passed, so the key is written unencrypted and loads without a passphrase.
Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return MakeError("cannot write a private key");
  return BioText(bio.get());
}

Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return MakeError("cannot write a certificate");
  return BioText(bio.get());
}

// The context carries issuer and subject, which values such as "hash" and "keyid:always" are
// computed from. X509_add_ext stores a copy, so the extension is freed here whether or not it was
// added.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

enum class Role { kCa, kServer, kClient };

// A certificate for `key`, signed by `issuer_key` (itself for the CA).
Result<CertPtr> MakeCert(const std::string& common_name, EVP_PKEY* key, X509* issuer,
                         EVP_PKEY* issuer_key, Role role) {
  // A null issuer means self-signed. The public key must be set before the extensions, since the
  // subject key identifier is a hash of it, and the authority identifier is read from the issuer's
  // own.
  CertPtr cert(X509_new(), X509_free);
  if (!cert) return MakeError("X509_new failed");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random 64-bit serial: restarts never reuse one under the same CA name.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return MakeError("cannot make a certificate serial");
  }
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // For the CA this is the certificate itself, so its subject has to be filled in before it is
  // copied as the issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) {
    ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  switch (role) {
    case Role::kCa:
      ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Role::kServer:
      ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
           AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      break;
    case Role::kClient:
      ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
           AddExtension(cert.get(), signer, NID_ext_key_usage, "clientAuth");
      break;
  }
  if (!ok) return MakeError("cannot add certificate extensions");
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    return MakeError("cannot sign a certificate");
  }
  return cert;
}

Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return MakeError("cannot make an EC key");
  return key;
}

}  // namespace

// Writes two lowercase hex digits per byte and breaks the line after every 16 bytes. The key
// length should be a multiple of 16, or the end marker would share a line with the last digits.
std::string StaticKeyText(const std::string& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
  for (size_t i = 0; i < key.size(); ++i) {
    // A plain char may be negative, and shifting it would give an index outside kHex. Byte 0xa7
    // gives 'a', then '7'.
    auto byte = static_cast<unsigned char>(key[i]);
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
    if (i % 16 == 15) text += '\n';
  }
  text += "-----END OpenVPN Static key V1-----\n";
  return text;
}

Result<VpnPki> MakeVpnPki() {
  auto ca_key = NewKey();
  auto server_key = NewKey();
  auto client_key = NewKey();
  if (!ca_key.ok() || !server_key.ok() || !client_key.ok()) return MakeError("cannot make keys");

  auto ca = MakeCert("gatewaysim VPN CA", ca_key->get(), nullptr, ca_key->get(), Role::kCa);
  if (!ca.ok()) return ca.error();
  auto server =
      MakeCert("gatewaysim VPN server", server_key->get(), ca->get(), ca_key->get(), Role::kServer);
  if (!server.ok()) return server.error();
  auto client =
      MakeCert("gatewaysim VPN client", client_key->get(), ca->get(), ca_key->get(), Role::kClient);
  if (!client.ok()) return client.error();

  std::string ta(kStaticKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(ta.data()), static_cast<int>(ta.size())) != 1) {
    return MakeError("cannot make the TLS-auth key");
  }

  VpnPki pki;
  // Pairs each PEM result with the field it fills. All five are produced before the first is
  // checked, and pem is a copy, so moving from it is fine.
  for (auto [pem, out] : {std::pair{CertPem(ca->get()), &pki.ca_cert},
                          std::pair{CertPem(server->get()), &pki.server_cert},
                          std::pair{KeyPem(server_key->get()), &pki.server_key},
                          std::pair{CertPem(client->get()), &pki.client_cert},
                          std::pair{KeyPem(client_key->get()), &pki.client_key}}) {
    if (!pem.ok()) return pem.error();
    *out = std::move(pem.value());
  }
  pki.ta_key = StaticKeyText(ta);
  // Wipes the raw key bytes once their hex form is in pki.ta_key.
  OPENSSL_cleanse(ta.data(), ta.size());
  return pki;
}

}  // namespace brim::gatewaysim
