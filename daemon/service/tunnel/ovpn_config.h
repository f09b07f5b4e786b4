// The OpenVPN settings record: its common settings, the configuration text and file made from
// it, the session part cleared at logout, the tunnel's file locations, and the prefix conversion
// used for tunnel routes.
#pragma once

#include <string>
#include <string_view>

#include "daemon/model/model.h"
#include "platform/result.h"

namespace brim::tunnel {

inline constexpr std::string_view kOvpnConfigFileName = "BrimTunConf.ovpn";
inline constexpr std::string_view kOvpnConnectionLogFileName = "BrimTun.log";

// Applies the values every configuration is written with (udp when no protocol is known, a TUN
// device, AES-256-GCM, no compression, ...) to `config` in place.
void SetupCommonOvpnConfig(model::Ovpn& config);

// The same on the process-wide record, as one update.
void SetupCommonOvpnConfig();

// Applies the common values to `config` in place, then returns the configuration text. Texts
// from the gateway that could add directives of their own (a line break in a one-line setting, a
// line longer than OpenVPN's 255-byte line buffer, a line starting with "</" in an inline block)
// leave their line or block out, with an error logged naming the setting.
std::string ExportOvpnConfig(model::Ovpn& config);

// Writes the process-wide record's configuration text (its common values written back as one
// update) to a new owner-only file at OvpnConfigPath, replacing what was there (a link is
// replaced, never followed), and returns that path. A failure is logged; the path is still
// returned.
std::string prepareOvpnConfig();

// "BrimTunConf.ovpn" in the system's temporary directory.
std::string OvpnConfigPath();

// "BrimTun.log" in the logPath option's folder, or else in the service's log folder on the
// system drive ("<drive>\QorPylonCoreservice\log"), which is created when missing.
std::string OvpnConnectionLogPath();

// `config_text` with what stands between the opening and closing tags of its key, tls-auth and
// tls-crypt blocks left out (the tags stay): what the connection log may show of it.
std::string ConfigTextWithoutKeyMaterial(const std::string& config_text);

// Clears the session material (credentials, remotes, routes) of `config`; Proto and the common
// settings stay.
void CleanOvpnConfig(model::Ovpn& config);

// The same on the process-wide record, as one update.
void CleanOvpnConfig();

struct IPNetMask {
  std::string ip;  // the address as written (not reduced to the network address), canonical text
  bool is_v4 = false;
  std::string mask;  // first four bytes of the prefix's mask, dotted decimal
};

// Parses "address/prefix-length". Fails when the address or the prefix length is not valid for
// the address family.
Result<IPNetMask> ParseIPNetMask(const std::string& prefix);

}  // namespace brim::tunnel
