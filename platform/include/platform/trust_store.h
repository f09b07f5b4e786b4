// The system's trusted root certificates, as plain data for a TLS library to load.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace brim::platform {

// Each trusted root as DER bytes. An empty list means the system keeps no store of its own for
// us to read: use the TLS library's default verify paths (OpenSSL's, which honour SSL_CERT_FILE).
Result<std::vector<std::string>> SystemRootCertificates();

// Whether the TLS library's build-time folders (its configuration file, which can load modules,
// and its default roots) are folders of the system's own. Not on Windows, where the build names
// paths without a drive (\opt\...), which resolve on the current drive, where any user may
// create them.
bool TlsLibraryFoldersAreSystemFolders();

}  // namespace brim::platform
