// A TLS conversation of brimctl's own with the peer of a failed call: gRPC's status cannot tell a
// server that refused our certificate from a TLS peer that is not the control API at all.
#pragma once

#include <string>

#include "tools/brimctl/errors.h"

namespace brim::ctl {

// Connects to HOST:PORT with the client's certificate, offers HTTP/2 and waits up to
// `timeout_seconds` for the peer's first HTTP/2 frame.
TlsPeer ProbeTls(const std::string& host, const std::string& port, const Credentials& files,
                 int timeout_seconds);

}  // namespace brim::ctl
