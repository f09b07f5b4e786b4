// Network adapters: the system's interface list completed with WMI's configuration of each.
#include <cstdio>

#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/state/state.h"
#include "daemon/service/system/system.h"
#include "daemon/service/wintun/adapter.h"
#include "platform/host.h"

namespace brim::system {

namespace {

// Asks the platform for a fresh list on each call and takes the first exact match. Only a name
// missing from that list gives kNotFound; a failed listing passes its own error on.
Result<platform::NetAdapter> InterfaceByName(const std::string& name) {
  auto* network = platform::Current().network;
  if (network == nullptr) return MakeError("no network information on this platform");
  auto adapters = network->Adapters();
  if (!adapters) return adapters.error();
  for (auto& adapter : *adapters) {
    if (adapter.name == name) return std::move(adapter);
  }
  return MakeError("no such network interface", kNotFound);
}

// The cached configuration of `name`, or WMI's for `interface_index`, kept when found.
std::optional<Win32_NetworkAdapterConfiguration> ConfigurationOf(const std::string& name,
                                                                 int interface_index,
                                                                 AdapterConfigurationCache& cache) {
  // A failed query is not cached, so the next call asks WMI again. The cache's lock is not held
  // during the query: two threads may both ask, and the later Put replaces the earlier one.
  if (auto hit = cache.Get(name)) return hit;
  auto found = GetNetAdapterConfigurationByIndex(interface_index);
  if (found) cache.Put(name, *found);
  return found;
}

// Lets callers read fixed positions in lists of unknown length: with one DNS server, position 0
// gives its address and position 1 an empty string.
std::string Entry(const std::vector<std::string>& list, size_t at) {
  return at < list.size() ? list[at] : std::string();
}

}  // namespace

// next_purge_ is computed by calling clock_, so clock_ has to be declared before it in the class;
// members are initialised in declaration order, whatever the order written here.
AdapterConfigurationCache::AdapterConfigurationCache(Clock clock)
    : clock_(std::move(clock)), next_purge_(clock_() + kPurgeInterval) {}

std::optional<Win32_NetworkAdapterConfiguration> AdapterConfigurationCache::Get(
    const std::string& name) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  PurgeIfDue(now);
  auto it = entries_.find(name);
  // An entry is already stale at the exact moment it expires. It may stay in the map after that,
  // since removal is left to the periodic purge, so this test is what keeps old data from callers.
  if (it == entries_.end() || now >= it->second.expires) return std::nullopt;
  return it->second.configuration;
}

void AdapterConfigurationCache::Put(const std::string& name,
                                    Win32_NetworkAdapterConfiguration configuration) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  PurgeIfDue(now);
  // Replaces an existing entry and starts its lifetime anew. Entry here is the cache's own nested
  // type, which hides the helper function of that name above.
  entries_[name] = Entry{std::move(configuration), now + kTtl};
}

void AdapterConfigurationCache::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// Counts expired entries too, as long as no purge has removed them.
size_t AdapterConfigurationCache::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The caller must hold mutex_, as Get and Put do. Between purges it costs one comparison; the next
// purge is set from `now`, so a long idle time leads to one purge and not a series.
void AdapterConfigurationCache::PurgeIfDue(std::chrono::steady_clock::time_point now) {
  if (now < next_purge_) return;
  std::erase_if(entries_, [now](const auto& entry) { return now >= entry.second.expires; });
  next_purge_ = now + kPurgeInterval;
}

std::optional<Win32_NetworkAdapterConfiguration> GetNetAdapterConfigurationByIndex(
    int interface_index) {
  auto* network = platform::Current().network;
  if (network == nullptr) return std::nullopt;
  auto found = network->AdapterConfigurationByIndex(interface_index);
  if (!found) {
    logger::Error("[Net adapter conf]: get adapter config error :", found.message());
    return std::nullopt;
  }
  return *found;
}

// A cache hit answers before the interface list is looked at, so an adapter that has gone can
// still be reported until its entry expires.
std::optional<Win32_NetworkAdapterConfiguration> GetNetAdapterConfigurationByName(
    const std::string& name, AdapterConfigurationCache& cache) {
  if (auto hit = cache.Get(name)) return hit;
  auto adapter = InterfaceByName(name);
  if (!adapter) {
    logger::Error("[Net adapter conf]: get adapter by name error :", adapter.message());
    return std::nullopt;
  }
  return ConfigurationOf(name, adapter->index, cache);
}

// An unknown name and a failed listing both give two empty strings, with nothing logged here.
std::pair<std::string, std::string> GetAdapterIPString(const std::string& name) {
  auto adapter = InterfaceByName(name);
  if (!adapter) return {};
  return AdapterIPStrings(*adapter);
}

// "Other" also stands for a configuration that could not be obtained, and GetNetAdapters leaves
// such adapters out.
std::string GetNetAdapterType(const std::string& name, AdapterConfigurationCache& cache) {
  auto configuration = GetNetAdapterConfigurationByName(name, cache);
  return configuration ? TypeFromDescription(configuration->description) : "Other";
}

std::pair<std::string, std::string> GetDNSServers(const std::string& name,
                                                  AdapterConfigurationCache& cache) {
  auto configuration = GetNetAdapterConfigurationByName(name, cache);
  if (!configuration) return {};
  return {Entry(configuration->dns_server_search_order, 0),
          Entry(configuration->dns_server_search_order, 1)};
}

std::string GetGateway(const std::string& name, AdapterConfigurationCache& cache) {
  auto configuration = GetNetAdapterConfigurationByName(name, cache);
  return configuration ? Entry(configuration->default_ip_gateway, 0) : std::string();
}

Result<std::vector<NetAdapter>> GetNetAdapters(AdapterConfigurationCache& cache) {
  auto* network = platform::Current().network;
  // Both branches must have the same type, so the error is wrapped in a Result and the single
  // check below covers a missing network interface and a failed listing alike.
  auto interfaces = network != nullptr ? network->Adapters()
                                       : Result<std::vector<platform::NetAdapter>>(
                                             MakeError("no network information on this platform"));
  if (!interfaces) {
    std::printf("fail to get net interfaces: %s\n", interfaces.message().c_str());
    std::fflush(stdout);
    return interfaces.error();
  }
  // Read once before the loop, so that all adapters are compared with the same address even if the
  // state changes meanwhile.
  const std::string outbound = state::OutboundIp.Get();
  std::vector<NetAdapter> list;
  for (const auto& interface : *interfaces) {
    auto [ipv4, ipv6] = AdapterIPStrings(interface);
    // Skipping adapters without an address before the configuration lookup saves a WMI query for
    // each of them.
    if (ipv4.empty() && ipv6.empty()) continue;
    // Type, DNS, DHCP and gateway all come from one configuration: one WMI query per adapter.
    const auto configuration = ConfigurationOf(interface.name, interface.index, cache);
    std::string type = configuration ? TypeFromDescription(configuration->description) : "Other";
    if (type == "Other") continue;
    if (interface.name.find("utun") != std::string::npos && ipv4.empty()) continue;
    NetAdapter adapter;
    adapter.Index = interface.index;
    adapter.Name = interface.name;
    adapter.MacAddress = MacText(interface.hardware_address);
    if (configuration) {
      adapter.DNS1 = Entry(configuration->dns_server_search_order, 0);
      adapter.DNS2 = Entry(configuration->dns_server_search_order, 1);
      adapter.DHCP = configuration->dhcp_enabled;
      adapter.Gateway = Entry(configuration->default_ip_gateway, 0);
    }
    // An outbound address not yet known matches no adapter (an empty address is no match).
    adapter.Primary = !outbound.empty() && (ipv4 == outbound || ipv6 == outbound);
    // The moves have to come after the Primary test, which still reads both addresses.
    adapter.Type = std::move(type);
    adapter.IPv4 = std::move(ipv4);
    adapter.IPv6 = std::move(ipv6);
    list.push_back(std::move(adapter));
  }
  return list;
}

Result<NetAdapter> GetNetAdapter(const std::string& name, AdapterConfigurationCache& cache) {
  if (name.empty()) return utils::ThrowError("get adapter failed: name string cannot be empty");
  auto adapters = GetNetAdapters(cache);
  if (!adapters) {
    return utils::ThrowError("get adapter list failed: cannot get adapter list from this machine");
  }
  for (auto& adapter : *adapters) {
    if (adapter.Name == name) return std::move(adapter);
  }
  return utils::ThrowError("get adapter info failed: cannot find net adapter by given name: ",
                           logger::EscapeOutside(name));
}

Result<NetAdapter> GetNetAdapterByIPAddress(const std::string& ip,
                                            AdapterConfigurationCache& cache) {
  if (ip.empty()) return utils::ThrowError("get adapter failed: ip string cannot be empty");
  auto adapters = GetNetAdapters(cache);
  if (!adapters) {
    return utils::ThrowError("get adapter list failed: cannot get adapter list from this machine");
  }
  for (auto& adapter : *adapters) {
    if (adapter.IPv4 == ip || adapter.IPv6 == ip) return std::move(adapter);
  }
  return utils::ThrowError("get adapter info failed: cannot find net adapter by given ip: ",
                           logger::EscapeOutside(ip));
}

std::string GetCurrentDns(AdapterConfigurationCache& cache) {
  if (state::VpnState.Value() == constant::ConnectionState::Connected) {
    auto dns = GetDNSServers(std::string(wintun::kAdapterName), cache).first;
    if (!dns.empty()) return dns;
  }
  const std::string outbound = state::OutboundIp.Get();
  if (!outbound.empty()) {
    auto adapter = GetNetAdapterByIPAddress(outbound, cache);
    if (adapter && !adapter->DNS1.empty()) return adapter->DNS1;
  }
  return "default";
}

}  // namespace brim::system
