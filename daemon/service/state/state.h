// Process-wide client state: observable properties and plain values, alive for the whole process.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/constant/constant.h"
#include "daemon/lib/observer/property.h"
#include "daemon/model/guarded.h"
#include "daemon/model/model.h"
#include "platform/registry.h"

namespace brim::state {

using constant::ConnectionState;
using constant::UserLoginState;
using observer::Property;

// Collections are published whole and never changed afterwards.
using AppDomainSet = std::shared_ptr<const std::map<std::string, int>>;
using InterfaceDnsMap = std::shared_ptr<const std::map<std::string, model::NetInterfaceDNSInfo>>;
using RegistryKeyList = std::shared_ptr<const std::vector<std::shared_ptr<platform::RegistryKey>>>;

// Observable properties, created in this order with these initial values.
extern Property<bool>& DebugMode;                      // false
extern Property<ConnectionState>& VpnState;            // Disconnected
extern Property<ConnectionState>& MgmChannelState;     // Disconnected
extern Property<int>& BaselineItemCount;               // 0
extern Property<UserLoginState>& LoginState;           // Logout
extern Property<std::string>& UserToken;               // ""
extern Property<std::string>& RefreshToken;            // ""
extern Property<std::string>& BrowserPolicy;           // ""
extern Property<AppDomainSet>& AppDomains;             // empty map
extern Property<InterfaceDnsMap>& InterfaceDnsBackup;  // empty map
extern Property<ConnectionState>& LocalDnsState;       // 1 (idle)
extern Property<std::string>& VpnServerIp;             // ""
extern Property<bool>& InterfaceDnsModified;           // false
extern Property<RegistryKeyList>& NrptRuleKeys;        // empty list

// Command-line options, set once while parsing and read-only afterwards.
struct Options {
  int grpcPort = 10496;
  std::string clientProcessName = "QorPylon";
  std::string logPath;
  int logSize = 1;
  int logBackups = 5;
  int logAge = 7;
};
extern model::Guarded<Options>& Flags;

// Plain settings and values, each read and replaced whole.
extern model::Guarded<std::string>& ServerAddress;
extern model::Guarded<int>& ServerPort;
extern model::Guarded<int>& MgmChannelPort;
extern model::Guarded<std::string>& PortalAddress;
extern model::Guarded<std::string>& ResourceDir;
extern model::Guarded<std::string>& SystemDrive;
extern model::Guarded<model::DeviceInfo>& DeviceInfoCache;
extern model::Guarded<std::string>& HostName;
extern model::Guarded<std::string>& MachineId;
extern model::Guarded<std::string>& Platform;
extern model::Guarded<std::string>& OutboundIp;
extern model::Guarded<int>& PingLatencyMs;
extern model::Guarded<std::string>& VpnClientIp;
extern model::Guarded<std::string>& TunnelDeviceName;
extern model::Guarded<std::string>& UserName;
extern model::Guarded<std::string>& FullName;
extern model::Guarded<std::string>& Mobile;
extern model::Guarded<std::string>& WebToken;
extern model::Guarded<std::string>& BrowserVersion;
extern model::Guarded<std::vector<model::Item>>& BaselineItems;
extern model::Guarded<model::Ovpn>& OvpnConfig;
extern model::Guarded<ConnectionState>& LocalDnsStateCode;

// The user-agent text for the current BrowserVersion; empty in the client flavour. Inline, so only
// its callers need a flavour linked.
inline std::string BrowserUserAgent() { return constant::BrowserUserAgent(BrowserVersion.Get()); }

}  // namespace brim::state
