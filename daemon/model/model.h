// Shared records of the core service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brim::model {

// Equality covers each field, and a field added later joins the comparison by itself.
struct NetInterfaceDNSInfo {
  bool DHCP = false;
  std::string DNS1;
  std::string DNS2;
  bool operator==(const NetInterfaceDNSInfo&) const = default;
};

struct DeviceInfo {
  std::string Os;
  std::string DeviceId;
  std::string CpuUsage;
  std::string CpuInfo;
  std::string MemUsage;
  bool operator==(const DeviceInfo&) const = default;
};

struct Remote {
  std::string Host{};
  // Nothing in the record limits this to 1-65535, so code using it cannot assume that range.
  int64_t Port = 0;
  std::string Proto{};
  bool operator==(const Remote&) const = default;
};

struct Route {
  std::string Ip;
  std::string Mask;
  bool operator==(const Route&) const = default;
};

// One baseline check the gateway asked for (JSON names in comments).
struct Item {
  std::string Description{};         // "description"
  std::string Name{};                // "name"
  std::string Group{};               // "group"
  std::string Subgroup{};            // "subgroup"
  std::string RuleId{};              // "rule"
  // False by default, so the record alone cannot tell an unset result from a negative one.
  bool Result = false;               // "result"
  std::vector<std::string> Param{};  // "param"
  std::vector<std::string> Os{};     // "os"
  int64_t Repair = 0;                // "repair"
  std::string RepairLink{};          // "repair_link"
  bool operator==(const Item&) const = default;
};

// OpenVPN settings from which the tunnel configuration file is generated.
struct Ovpn {
  std::string Proto{};
  std::string ResolvRetry{};
  std::string EnvId{};
  std::string EnvName{};
  std::string Dev{};
  std::string DevType{};
  // Order matters: OpenVPN tries remotes as listed unless remote-random is set, and the same
  // remotes in another order make two records unequal.
  std::vector<Remote> Remotes{};
  std::vector<Route> Routes{};
  bool RemoteRandom = false;
  bool NoBind = false;
  bool PersistTun = false;
  bool PersistKey = false;
  std::string Cipher{};
  std::string Auth{};
  int64_t Verb = 0;
  int64_t Mute = 0;
  bool PushPeerInfo = false;
  int64_t Ping = 0;
  int64_t PingExit = 0;
  int64_t HandWindow = 0;
  int64_t ServerPollTimeout = 0;
  // In OpenVPN 0 turns time-based renegotiation off, which differs from leaving the option out.
  int64_t RenegSec = 0;
  std::string RedirectGateway{};
  int64_t SndBuf = 0;
  int64_t RcvBuf = 0;
  std::string RemoteCertTls{};
  std::string Compress{};
  std::string CompLzo{};
  bool BlockOutsideDns = false;
  bool AuthUserPass = false;
  // 0 is also a valid OpenVPN key direction, so it does not by itself mean "unset".
  int64_t KeyDirection = 0;
  std::string CaCert{};
  std::string TlsAuth{};
  std::string TlsCrypt{};
  std::string Cert{};
  std::string Key{};
  bool DisableGateway = false;
  bool operator==(const Ovpn&) const = default;
};

}  // namespace brim::model
