#include "daemon/service/tunnel/ovpn_config.h"

#include <arpa/inet.h>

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
  int max_bits = 0;
  std::array<unsigned char, 16> raw{};
  if (inet_pton(AF_INET, address.c_str(), raw.data()) == 1) {
    out.is_v4 = true;
    max_bits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), raw.data()) == 1) {
    max_bits = 128;
  } else {
    return MakeError("invalid CIDR address: " + prefix);
  }
  if (bits > max_bits) return MakeError("invalid CIDR address: " + prefix);

  std::array<char, INET6_ADDRSTRLEN> text{};
  inet_ntop(out.is_v4 ? AF_INET : AF_INET6, raw.data(), text.data(), text.size());
  out.ip = text.data();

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
