// Enciphers test data the way the build does (AES-128-CBC, key as IV, base64).
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace brim::testsupport {

inline std::string Base64(const std::string& bytes) {
  // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
  // closing NUL: 16 bytes need 4 * 6 + 1 = 25.
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this drops it.
  b64.resize(static_cast<size_t>(len));
  return b64;
}

// `pkcs7` false: `plain` must already be whole blocks and is enciphered as it is.
inline std::string Encipher(const std::string& plain, const std::string& key, bool pkcs7 = true) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // The key must hold at least 16 bytes: the cipher reads that many through this pointer, once as
  // key and once as IV.
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k) != 1) {
    throw std::runtime_error("init");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), pkcs7 ? 1 : 0);
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough. A full 16-byte block gives n = 16
  // and tail = 16.
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
          1) {
    throw std::runtime_error("encrypt");
  }
  out.resize(static_cast<size_t>(n) + static_cast<size_t>(tail));
  return Base64(out);
}

}  // namespace brim::testsupport
