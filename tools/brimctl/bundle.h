// The pieces of `brimctl diag`'s bundle that need no service: a tar.gz writer and the summary
// of a certificate.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace brim::ctl {

struct BundleMember {
  std::string name;  // relative path inside the archive, at most 100 bytes, no ".." part
  std::string data;
};

// The members as a gzip-compressed ustar archive (regular files, mode 0600, time `mtime`) in
// `out`; false (and `error` says why) for a name that cannot be stored or a zlib failure.
bool TarGz(const std::vector<BundleMember>& members, std::time_t mtime, std::string& out,
           std::string& error);

// The contents of a gzip file (a rotated log), at most `limit` bytes of them; false (and `error`
// says why) when `gz` is not gzip or is damaged. Longer contents are cut at `limit`.
bool Gunzip(const std::string& gz, size_t limit, std::string& out, std::string& error);

// Subject, issuer, SHA-256 fingerprint and validity of each certificate in a PEM text; never
// anything of a key. Empty when the text holds no certificate.
std::string CertificateSummary(const std::string& pem);

}  // namespace brim::ctl
