/*
 * Creates the objects behind the references that the rest of the process uses as shared state.
 * Observable values are Property objects with explicit starting values, and the plain ones are
 * Guarded objects. The references are bound during static initialisation, so initialisers in other
 * source files must not rely on them being ready.
 */
#include "daemon/service/state/state.h"

namespace brim::state {

// Process-wide state lives until the process ends: it is never destroyed, so a task still running
// while the process exits never reads a destroyed value. Definition order is creation order: the
// properties come first, in the documented order.
Property<bool>& DebugMode = *new Property<bool>(false);
Property<ConnectionState>& VpnState = *new Property<ConnectionState>(ConnectionState::Disconnected);
Property<ConnectionState>& MgmChannelState =
    *new Property<ConnectionState>(ConnectionState::Disconnected);
Property<int>& BaselineItemCount = *new Property<int>(0);
Property<UserLoginState>& LoginState = *new Property<UserLoginState>(UserLoginState::Logout);
// RefreshUserTokenAt treats an empty user or refresh token as missing and returns an error while
// the user is logged in. A successful refresh replaces only UserToken.
Property<std::string>& UserToken = *new Property<std::string>("");
Property<std::string>& RefreshToken = *new Property<std::string>("");
Property<std::string>& BrowserPolicy = *new Property<std::string>("");
// Starts as a pointer to an empty map, not a null pointer, so a reader can dereference it before
// anything has been published. A reader that copied the pointer keeps its own unchanged map after
// a replacement.
Property<AppDomainSet>& AppDomains =
    *new Property<AppDomainSet>(std::make_shared<const std::map<std::string, int>>());
Property<InterfaceDnsMap>& InterfaceDnsBackup = *new Property<InterfaceDnsMap>(
    std::make_shared<const std::map<std::string, model::NetInterfaceDNSInfo>>());
Property<ConnectionState>& LocalDnsState =
    *new Property<ConnectionState>(static_cast<ConnectionState>(1));
Property<std::string>& VpnServerIp = *new Property<std::string>("");
Property<bool>& InterfaceDnsModified = *new Property<bool>(false);
// Ownership is shared at both levels: a list keeps its keys alive for as long as someone still
// holds that list.
Property<RegistryKeyList>& NrptRuleKeys = *new Property<RegistryKeyList>(
    std::make_shared<const std::vector<std::shared_ptr<platform::RegistryKey>>>());

// Holds the defaults written in Options until the parsed options replace them.
model::Guarded<Options>& Flags = *new model::Guarded<Options>();

model::Guarded<std::string>& ServerAddress = *new model::Guarded<std::string>();
model::Guarded<int>& ServerPort = *new model::Guarded<int>();
model::Guarded<int>& MgmChannelPort = *new model::Guarded<int>();
model::Guarded<std::string>& PortalAddress = *new model::Guarded<std::string>();
model::Guarded<std::string>& ResourceDir = *new model::Guarded<std::string>();
model::Guarded<std::string>& SystemDrive = *new model::Guarded<std::string>();
model::Guarded<model::DeviceInfo>& DeviceInfoCache = *new model::Guarded<model::DeviceInfo>();
model::Guarded<std::string>& HostName = *new model::Guarded<std::string>();
model::Guarded<std::string>& MachineId = *new model::Guarded<std::string>();
model::Guarded<std::string>& Platform = *new model::Guarded<std::string>();
// Empty means not yet known: GetNetAdapters then marks no adapter as primary, and GetCurrentDns
// skips the lookup by address.
model::Guarded<std::string>& OutboundIp = *new model::Guarded<std::string>();
model::Guarded<int>& PingLatencyMs = *new model::Guarded<int>();
model::Guarded<std::string>& VpnClientIp = *new model::Guarded<std::string>();
model::Guarded<std::string>& TunnelDeviceName = *new model::Guarded<std::string>();
model::Guarded<std::string>& UserName = *new model::Guarded<std::string>();
model::Guarded<std::string>& FullName = *new model::Guarded<std::string>();
model::Guarded<std::string>& Mobile = *new model::Guarded<std::string>();
model::Guarded<std::string>& WebToken = *new model::Guarded<std::string>();
model::Guarded<std::string>& BrowserVersion = *new model::Guarded<std::string>();
model::Guarded<std::vector<model::Item>>& BaselineItems =
    *new model::Guarded<std::vector<model::Item>>();
model::Guarded<model::Ovpn>& OvpnConfig = *new model::Guarded<model::Ovpn>();
// A separate object from the LocalDnsState property, though both start at 1.
model::Guarded<ConnectionState>& LocalDnsStateCode =
    *new model::Guarded<ConnectionState>(static_cast<ConnectionState>(1));

}  // namespace brim::state
