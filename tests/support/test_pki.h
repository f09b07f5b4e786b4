// A throw-away PKI made at test time: a CA and certificates it issues, as PEM text.
#pragma once

#include <string>
#include <vector>

namespace brim::testsupport {

struct Pem {
  std::string cert;
  std::string key;
};

struct CertSpec {
  std::string common_name{};
  std::vector<std::string> dns_names{};     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses{};  // subjectAltName IP entries
  bool server = true;                       // extendedKeyUsage serverAuth
  bool client = false;                      // extendedKeyUsage clientAuth
};

// A self-signed CA (EC P-256). Aborts the test process on an OpenSSL failure.
Pem MakeCa(const std::string& common_name);

// A certificate issued by `ca`, valid from an hour ago for a day.
Pem IssueCert(const Pem& ca, const CertSpec& cert_spec);

// Writes `text` to `path`, creating parent folders.
void WriteText(const std::string& path, const std::string& text);

// A fresh empty directory under the system temporary directory.
std::string MakeTempDir(const std::string& prefix);

}  // namespace brim::testsupport
