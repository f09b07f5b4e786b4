// The system's trusted roots as the Windows store gives them: readable, and each entry a
// certificate that the system's own parser takes back from its DER bytes alone.
#include <windows.h>
// After windows.h.
#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "platform/trust_store.h"
#include "tests/win32/check.h"

int main() {
  auto roots = brim::platform::SystemRootCertificates();
  CHECK(roots.ok());
  size_t count = 0;
  for (const auto& der : roots.value_or({})) {
    ++count;
    const CERT_CONTEXT* cert =
        ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()));
    if (cert == nullptr) {
      brim::wintest::Fail(__FILE__, __LINE__, "root " + std::to_string(count) + " is not DER");
      continue;
    }
    CHECK_EQ(static_cast<size_t>(cert->cbCertEncoded), der.size());
    ::CertFreeCertificateContext(cert);
  }
  std::printf("trust: %zu roots in the system store\n", count);
  return brim::wintest::Finish("trust");
}
