// Adds a PEM certificate to the current user's trusted roots, or removes it, for the whole-system
// test: `user_roots add|remove FILE`. Wine's "ROOT" store, which the service reads, takes no
// additions of its own but shows these.
#include <windows.h>
// After windows.h.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: user_roots add|remove FILE\n");
    return 2;
  }
  const std::string action = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (text.empty() ||
      !::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "user_roots: %s holds no PEM certificate\n", argv[2]);
    return 1;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return 1;
  bool done = false;
  if (action == "add") {
    done = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  } else if (const CERT_CONTEXT* wanted =
                 ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size)) {
    const CERT_CONTEXT* found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                             CERT_FIND_EXISTING, wanted, nullptr);
    done = found != nullptr && ::CertDeleteCertificateFromStore(found) != FALSE;  // frees found
    ::CertFreeCertificateContext(wanted);
  }
  const bool closed = ::CertCloseStore(store, 0) != FALSE;
  return done && closed ? 0 : 1;
}
