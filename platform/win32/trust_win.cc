// The roots the machine trusts: the system's "ROOT" certificate store.
#include <windows.h>
// After windows.h.
#include <wincrypt.h>

#include "platform/trust_store.h"
#include "platform/win32/win32_backends.h"

namespace brim::platform {

Result<std::vector<std::string>> SystemRootCertificates() {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return win32::SystemError("CertOpenSystemStore ROOT", ::GetLastError());
  std::vector<std::string> roots;
  const CERT_CONTEXT* cert = nullptr;
  // Each call frees the previous context and returns the next; null at the end.
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    roots.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return roots;
}

bool TlsLibraryFoldersAreSystemFolders() { return false; }

}  // namespace brim::platform
