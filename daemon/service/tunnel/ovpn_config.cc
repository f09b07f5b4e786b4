#include "daemon/service/tunnel/ovpn_config.h"

#include <asio/ip/address.hpp>

#include <array>
#include <charconv>
#include <cstdint>

#include "daemon/logger/logger.h"
#include "daemon/service/state/state.h"

namespace brim::tunnel {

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
  if (bits_text.empty() || bits_text.size() > 3)
    return MakeError("invalid CIDR address: " + prefix);
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 ||
      bits_text[0] < '0' || bits_text[0] > '9') {
    return MakeError("invalid CIDR address: " + prefix);
  }

  IPNetMask out;
  // Plain numeric addresses only: a zone ("fe80::1%eth0") is no part of a prefix.
  if (address.find('%') != std::string::npos) return MakeError("invalid CIDR address: " + prefix);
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
    mask[i] = left >= 8 ? 255u : left <= 0 ? 0u : (0xffu << (8 - left)) & 0xffu;
  }
  out.mask = std::to_string(mask[0]) + "." + std::to_string(mask[1]) + "." +
             std::to_string(mask[2]) + "." + std::to_string(mask[3]);
  return out;
}

}  // namespace brim::tunnel
