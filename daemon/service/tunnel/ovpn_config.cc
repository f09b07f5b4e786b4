#include "daemon/service/tunnel/ovpn_config.h"

#include <asio/ip/address.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/identity.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/state/state.h"
#include "platform/files.h"
#include "platform/host.h"

namespace brim::tunnel {

namespace {

// The blocks whose content is key material, kept out of the connection log.
constexpr std::array<std::string_view, 3> kSecretBlocks = {"key", "tls-auth", "tls-crypt"};

// Without a system object the separator falls back to "/".
std::string Separator() {
  auto* system = platform::Current().system;
  return system != nullptr ? system->PathSeparator() : std::string("/");
}

// The file is read by a program running with full rights that can be told to run scripts, and
// the texts come from the gateway (the protocol from an unauthenticated knock reply): a line
// break in a one-line setting would add directives of its own, so such a line is left out.
bool OneLine(std::string_view field, std::initializer_list<std::string_view> values) {
  // All values of a line are tested before the caller appends any of it, so a route with a good
  // address and a bad mask is dropped whole instead of being cut in half.
  for (std::string_view value : values) {
    // The length 3 is given because a view built from the bare literal would end at the NUL and
    // leave it out of the searched set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      logger::Error("[ovpn config]: ", field, " holds a line break, its line is left out");
      return false;
    }
  }
  return true;
}

// OpenVPN reads the file line by line into a 256-byte buffer: a longer line makes it refuse the
// whole file (2.6: "Maximum option line length (256) exceeded"), and a reader that cut it instead
// would take the rest for a directive of its own. Such a line is left out.
constexpr size_t kMaxLineBytes = 255;  // with its line feed

bool FitsLine(std::string_view field, std::string_view line) {
  if (line.size() + 1 <= kMaxLineBytes) return true;
  logger::Error("[ovpn config]: ", field,
                " is too long for a configuration line, its line is left out");
  return false;
}

// Appends `line` and its line feed unless one of `values` in it could add a directive.
void AppendLine(std::string& out, std::string_view field, std::string_view line,
                std::initializer_list<std::string_view> values) {
  if (OneLine(field, values) && FitsLine(field, line)) out.append(line).append("\n");
}

// An inline block ends at the first line starting with "</"; text that could end its block early
// (or hide the closing tag behind a NUL) would let what follows be read as directives.
bool SafeBlock(std::string_view field, std::string_view tag, std::string_view text) {
  // The exact closing tag is refused anywhere in the text, even in the middle of a line; the loop
  // below then refuses other closing tags, but only where they start a line.
  bool safe = text.find('\0') == std::string_view::npos &&
              text.find("</" + std::string(tag) + ">") == std::string_view::npos;
  size_t start = 0;
  while (safe && start < text.size()) {
    // A carriage return ends a line just as a line feed does, so "\r\n" produces an extra empty
    // piece, which the test for a first non-blank character passes over.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Leading blanks are skipped first, so an indented "</" counts as the start of a line too.
    const size_t first = line.find_first_not_of(" \t\v\f");
    if (first != std::string_view::npos && line.substr(first).starts_with("</")) safe = false;
    start = end + 1;
  }
  if (!safe) logger::Error("[ovpn config]: ", field, " could end its block early, it is left out");
  return safe;
}

// Empty text writes no tags at all, so an unset certificate or key leaves no empty block behind.
void AppendBlock(std::string& out, std::string_view field, std::string_view tag,
                 const std::string& text) {
  if (text.empty() || !SafeBlock(field, tag, text)) return;
  out.append("<").append(tag).append(">\n");
  out.append(text);  // no line feed added: the closing tag follows the text directly
  out.append("</").append(tag).append(">\n");
}

// Zero and negative values mean "not set" and write no line, so a setting passed through here
// cannot be written as an explicit 0.
void AppendNumber(std::string& out, std::string_view name, int64_t value) {
  if (value > 0) out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

void AppendText(std::string& out, std::string_view field, std::string_view name,
                const std::string& value) {
  if (!value.empty()) AppendLine(out, field, std::string(name) + " " + value, {value});
}

}  // namespace

// Apart from Proto, which is filled only when empty, these assignments override what the record
// held. Applying them again changes nothing further, so each export can repeat them. The cleared
// Compress makes AppendText leave out the "compress" line.
void SetupCommonOvpnConfig(model::Ovpn& config) {
  config.KeyDirection = 1;
  if (config.Proto.empty()) config.Proto = "udp";
  config.Dev = "tun";
  config.NoBind = true;
  config.Cipher = "AES-256-GCM";
  config.Compress.clear();
  config.RemoteCertTls = "server";
  config.Verb = 3;
  config.PersistTun = true;
  config.PersistKey = true;
}

void SetupCommonOvpnConfig() {
  state::OvpnConfig.Update([](model::Ovpn& config) { SetupCommonOvpnConfig(config); });
}

std::string ExportOvpnConfig(model::Ovpn& config) {
  SetupCommonOvpnConfig(config);
  std::string out;
  AppendText(out, "EnvId", "setenv UV_ID", config.EnvId);
  AppendText(out, "EnvName", "setenv UV_NAME", config.EnvName);
  out.append("client\n");
  AppendLine(out, "Dev", "dev " + config.Dev, {config.Dev});
  AppendLine(out, "Proto", "proto " + config.Proto, {config.Proto});
  AppendText(out, "DevType", "dev-type", config.DevType);
  out.append("windows-driver wintun\n");
  out.append("pull-filter ignore \"compress lzo\"\n");
  out.append("allow-compression no\n");
  out.append("pull-filter ignore \"block-outside-dns\"\n");
  out.append("pull-filter ignore \"dhcp-option DNS\"\n");
  if (config.Routes.empty()) logger::Warn("[ovpn config]: vpn config routes list is null!");
  for (const auto& route : config.Routes) {
    AppendLine(out, "Routes", "route " + route.Ip + " " + route.Mask, {route.Ip, route.Mask});
  }
  if (config.Remotes.empty()) logger::Warn("[ovpn config]: vpn config remotes list is null!");
  for (const auto& remote : config.Remotes) {
    AppendLine(out, "Remotes", "remote " + remote.Host + " " + std::to_string(remote.Port),
               {remote.Host});
  }
  AppendText(out, "ResolvRetry", "resolv-retry", config.ResolvRetry);
  if (config.RemoteRandom) out.append("remote-random\n");
  if (config.NoBind) out.append("nobind\n");
  if (config.PersistTun) out.append("persist-tun\n");
  if (config.PersistKey) out.append("persist-key\n");
  AppendText(out, "Cipher", "cipher", config.Cipher);
  AppendText(out, "Auth", "auth", config.Auth);
  AppendNumber(out, "verb", config.Verb);
  AppendNumber(out, "mute", config.Mute);
  if (config.PushPeerInfo) out.append("push-peer-info\n");
  AppendNumber(out, "ping", config.Ping);
  AppendNumber(out, "ping-exit", config.PingExit);
  AppendNumber(out, "hand-window", config.HandWindow);
  AppendNumber(out, "server-poll-timeout", config.ServerPollTimeout);
  AppendNumber(out, "reneg-sec", config.RenegSec);
  AppendText(out, "RedirectGateway", "redirect-gateway", config.RedirectGateway);
  AppendNumber(out, "sndbuf", config.SndBuf);
  AppendNumber(out, "rcvbuf", config.RcvBuf);
  AppendText(out, "RemoteCertTls", "remote-cert-tls", config.RemoteCertTls);
  AppendText(out, "Compress", "compress", config.Compress);
  AppendText(out, "CompLzo", "comp-lzo", config.CompLzo);
  if (config.AuthUserPass) out.append("auth-user-pass\n");
  AppendNumber(out, "key-direction", config.KeyDirection);
  if (config.DisableGateway) out.append("pull-filter ignore \"redirect-gateway\"\n");
  AppendBlock(out, "CaCert", "ca", config.CaCert);
  AppendBlock(out, "TlsAuth", "tls-auth", config.TlsAuth);
  AppendBlock(out, "TlsCrypt", "tls-crypt", config.TlsCrypt);
  AppendBlock(out, "Cert", "cert", config.Cert);
  AppendBlock(out, "Key", "key", config.Key);
  return out;
}

std::string OvpnConfigPath() {
  auto* system = platform::Current().system;
  return utils::JoinPath(system != nullptr ? system->TempDir() : std::string(),
                         kOvpnConfigFileName);
}

std::string OvpnConnectionLogPath() {
  std::string dir = state::Flags.Get().logPath;
  if (!dir.empty()) return utils::JoinPath(dir, kOvpnConnectionLogFileName);
  // The service's own log folder: without a system drive it hangs off the current drive's root.
  auto drive = utils::KeptSystemDrive();
  const std::string sep = Separator();
  dir = (drive.ok() ? drive.value() : std::string()) + sep + std::string(utils::kDefaultLogFolder) +
        sep + "log";
  (void)platform::CreatePrivateDirectories(dir);
  return utils::JoinPath(dir, kOvpnConnectionLogFileName);
}

std::string prepareOvpnConfig() {
  // Exported under the record's lock, so the common values are written back as one update.
  const std::string text =
      state::OvpnConfig.Update([](model::Ovpn& config) { return ExportOvpnConfig(config); });
  std::string path = OvpnConfigPath();
  // The file holds the client's private key: a new owner-only file, never a planted link's target.
  auto file = platform::OpenPrivateFile(path, platform::PrivateOpen::kCreateNew);
  if (!file.ok()) {
    logger::ErrorIn(logger::Subsystem::kTunnel, "Open file error: ", file.message(),
                    "  path:", path);
    return path;
  }
  std::FILE* out = file.value();
  std::array<char, 4096> buffer{};
  std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  const bool flushed = std::fflush(out) == 0;
  const bool closed = std::fclose(out) == 0;
  if (!written || !flushed || !closed) {
    logger::ErrorIn(logger::Subsystem::kTunnel,
                    "Write file error: the configuration is incomplete  path:", path);
  }
  return path;
}

// Copies line by line and jumps over secret content: "<key>", "ABC", "</key>" on three lines comes
// out as "<key>" and "</key>".
std::string ConfigTextWithoutKeyMaterial(const std::string& config_text) {
  std::string out;
  size_t pos = 0;
  while (pos < config_text.size()) {
    size_t next = config_text.find('\n', pos);
    next = next == std::string::npos ? config_text.size() : next + 1;
    std::string_view line(config_text.data() + pos, next - pos);
    // The line is copied before it is compared, which is how the opening tag stays in the result.
    out.append(line);
    pos = next;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    for (std::string_view tag : kSecretBlocks) {
      // The whole line must equal the tag, so "key-direction 1" does not start a skip.
      if (line != "<" + std::string(tag) + ">") continue;
      // Up to the closing tag; without one, nothing more is shown.
      const size_t close = config_text.find("</" + std::string(tag) + ">", pos);
      // The position is set on the closing tag itself, and the outer loop copies it as its next
      // line. The tag is searched for anywhere, not just at a line start, because AppendBlock may
      // put it directly behind the text.
      pos = close == std::string::npos ? config_text.size() : close;
      break;
    }
  }
  return out;
}

// With the lists emptied, a later export still returns text, logs its two warnings about empty
// lists and omits the blocks cleared here.
void CleanOvpnConfig(model::Ovpn& config) {
  config.Cert.clear();
  logger::Info("[remove vpn config]: Vpn ClientCert policy removed");
  config.Key.clear();
  logger::Info("[remove vpn config]: Vpn ClientKey removed");
  config.CaCert.clear();
  logger::Info("[remove vpn config]: VpnServer CaCert removed");
  config.TlsAuth.clear();
  logger::Info("[remove vpn config]: Vpn ServerTaKey removed");
  config.Remotes.clear();
  logger::Info("[remove vpn config]: Remote address removed");
  config.Routes.clear();
  logger::Info("[remove vpn config]: Routes removed");
}

void CleanOvpnConfig() {
  state::OvpnConfig.Update([](model::Ovpn& config) { CleanOvpnConfig(config); });
}

Result<IPNetMask> ParseIPNetMask(const std::string& prefix) {
  auto slash = prefix.find('/');
  if (slash == std::string::npos) return MakeError("invalid CIDR address: " + prefix);
  std::string address = prefix.substr(0, slash);
  std::string bits_text = prefix.substr(slash + 1);
  // Only plain decimal digits count as a prefix length (no sign, no blanks).
  int bits = -1;
  // Three digits are enough for the largest length, 128, and keep the number far from overflow.
  if (bits_text.empty() || bits_text.size() > 3)
    return MakeError("invalid CIDR address: " + prefix);
  // from_chars accepts a minus sign and stops at the first character it cannot use. Comparing
  // `end` refuses "8/8" or "24x", and the test of the first character refuses "-0", which would
  // parse as 0.
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 ||
      bits_text[0] < '0' || bits_text[0] > '9') {
    return MakeError("invalid CIDR address: " + prefix);
  }

  IPNetMask out;
  // Plain numeric addresses only: a zone ("fe80::1%eth0") is no part of a prefix.
  if (address.find('%') != std::string::npos) return MakeError("invalid CIDR address: " + prefix);
  // The overload with an error code is used so that bad text gives an error result and not an
  // exception.
  std::error_code parse_error;
  const auto ip = asio::ip::make_address(address, parse_error);
  if (parse_error) return MakeError("invalid CIDR address: " + prefix);
  out.is_v4 = ip.is_v4();
  const int max_bits = out.is_v4 ? 32 : 128;
  if (bits > max_bits) return MakeError("invalid CIDR address: " + prefix);
  out.ip = ip.to_string();

  std::array<unsigned, 4> mask{};
  for (int i = 0; i < 4; ++i) {
    int left = bits - i * 8;
    // Each byte takes what is left of the prefix after the bytes before it. For length 20 the
    // values of `left` are 20, 12, 4 and -4, giving 255, 255, 240 and 0. An IPv6 length of 32 or
    // more fills all four bytes, so the mask carries its full meaning only when is_v4 is set.
    mask[i] = left >= 8 ? 255u : left <= 0 ? 0u : (0xffu << (8 - left)) & 0xffu;
  }
  out.mask = std::to_string(mask[0]) + "." + std::to_string(mask[1]) + "." +
             std::to_string(mask[2]) + "." + std::to_string(mask[3]);
  return out;
}

}  // namespace brim::tunnel
