// The client's certificate, key and CA, read and checked here before any connection, so a local
// fault is named as such instead of surfacing as a failed handshake.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "tools/brimctl/errors.h"

namespace brim::ctl {

struct CredentialTexts {
  std::string ca;
  std::string cert;
  std::string key;
};

// Checks PEM texts: each parses, the key belongs to the certificate, and the certificate is
// valid at `now`. The first fault found, or nothing.
std::optional<LocalFault> CheckCredentialTexts(const CredentialTexts& texts, std::time_t now);

// Reads the three files and checks them as above.
std::optional<LocalFault> LoadCredentials(const Credentials& files, CredentialTexts& texts);

}  // namespace brim::ctl
