// Checks that what a process wrote holds none of the credentials a test handed it, and that
// every file with key material is readable by its owner only.
#pragma once

#include <string>
#include <vector>

namespace brim::testsupport {

// The forms a secret is looked for in: as is, JSON-escaped, percent-encoded and lower-case hex
// (each only where it differs from the ones before).
std::vector<std::string> SecretEncodings(const std::string& secret);

// The base64 lines of a PEM text's bodies (at least 16 characters each), so a key that leaks
// in part, or wrapped differently, is still found.
std::vector<std::string> PemBodyLines(const std::string& pem);

// Scans every regular file under `roots` (files or folders; a missing one is skipped). Returns
// one finding per line: "<path>:<line>: holds secret #<i> (<encoding>)" or
// "<path>: key material with mode 0644, not owner-only". A file holds key material when its
// name ends in ".key" or it contains "PRIVATE KEY". Secrets themselves are never echoed.
// Secrets shorter than 8 characters cannot be told from ordinary text and are ignored.
std::vector<std::string> ScanForSecrets(const std::vector<std::string>& secrets,
                                        const std::vector<std::string>& roots);

}  // namespace brim::testsupport
