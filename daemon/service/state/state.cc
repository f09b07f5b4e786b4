#include "daemon/service/state/state.h"

namespace brim::state {

// Definition order is creation order: the properties come first, in the documented order.
Property<bool> DebugMode(false);
Property<ConnectionState> VpnState(ConnectionState::Disconnected);
Property<ConnectionState> MgmChannelState(ConnectionState::Disconnected);
Property<int> BaselineItemCount(0);
Property<UserLoginState> LoginState(UserLoginState::Logout);
Property<std::string> UserToken("");
Property<std::string> RefreshToken("");
Property<std::string> BrowserPolicy("");
Property<AppDomainSet> AppDomains(std::make_shared<const std::map<std::string, int>>());
Property<InterfaceDnsMap> InterfaceDnsBackup(
    std::make_shared<const std::map<std::string, model::NetInterfaceDNSInfo>>());
Property<ConnectionState> LocalDnsState(static_cast<ConnectionState>(1));
Property<std::string> VpnServerIp("");
Property<bool> InterfaceDnsModified(false);
Property<RegistryKeyList> NrptRuleKeys(
    std::make_shared<const std::vector<std::shared_ptr<platform::RegistryKey>>>());

model::Guarded<Options> Flags;

model::Guarded<std::string> ServerAddress;
model::Guarded<int> ServerPort;
model::Guarded<int> MgmChannelPort;
model::Guarded<std::string> PortalAddress;
model::Guarded<std::string> ResourceDir;
model::Guarded<std::string> SystemDrive;
model::Guarded<model::DeviceInfo> DeviceInfoCache;
model::Guarded<std::string> HostName;
model::Guarded<std::string> MachineId;
model::Guarded<std::string> Platform;
model::Guarded<std::string> OutboundIp;
model::Guarded<int> PingLatencyMs;
model::Guarded<std::string> VpnClientIp;
model::Guarded<std::string> TunnelDeviceName;
model::Guarded<std::string> UserName;
model::Guarded<std::string> FullName;
model::Guarded<std::string> Mobile;
model::Guarded<std::string> WebToken;
model::Guarded<std::string> BrowserVersion;
model::Guarded<std::vector<model::Item>> BaselineItems;
model::Guarded<model::Ovpn> OvpnConfig;
model::Guarded<ConnectionState> LocalDnsStateCode{static_cast<ConnectionState>(1)};

}  // namespace brim::state
