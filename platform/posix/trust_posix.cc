// The Linux host keeps its roots where OpenSSL's default verify paths point (or SSL_CERT_FILE),
// so there is nothing to hand over.
#include "platform/trust_store.h"

namespace brim::platform {

Result<std::vector<std::string>> SystemRootCertificates() { return std::vector<std::string>(); }

// The distribution's OpenSSL keeps them under /usr and /etc, which only root may change.
bool TlsLibraryFoldersAreSystemFolders() { return true; }

}  // namespace brim::platform
