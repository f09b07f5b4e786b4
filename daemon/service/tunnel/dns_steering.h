// DNS steering: the application names are resolved by the gateway's DNS server while the tunnel
// is up. Windows 8 and later get one NRPT rule per name in the registry; Windows 7 gets the local
// resolver on 127.0.0.1 and its active adapter's DNS switched there with netsh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/lib/timing/timing.h"
#include "daemon/model/model.h"
#include "platform/host.h"
#include "platform/result.h"

namespace brim::tunnel {

inline constexpr std::string_view kDnsPolicyConfigKey =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
inline constexpr std::string_view kNrptKeyPrefix = "brim_nrpt";
inline constexpr std::string_view kDnsClientPolicyKey =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
inline constexpr std::string_view kCleanNrptScriptName = "BrimCleanNRPT.bat";

// What the steering needs from outside its package; unset members get the defaults.
struct DnsSteeringDeps {
  std::function<std::string()> os_version;  // machineid::GetOSVersion
  std::function<bool()> startup_local_dns;  // the local resolver's start; default: not started
  std::function<void()> stop_local_dns;     // the local resolver's stop; default: nothing
  std::function<int64_t()> now_ms;          // wall clock, milliseconds since 1970 UTC
  // How long a rule preparation waits for a clean-up script this process started, and how
  // often it looks.
  std::chrono::milliseconds script_wait = std::chrono::seconds(30);
  std::chrono::milliseconds script_poll = std::chrono::milliseconds(200);
};

// Owned by the service core; the watchers, the management channel and the UI process waiter
// reach it through the references the core hands them.
class DnsSteering {
 public:
  // `host` is copied (its backends outlive the steering); the waits for a clean-up script go
  // through `clock`.
  DnsSteering(const platform::Host& host, timing::Clock& clock, DnsSteeringDeps deps = {});

  // Tunnel-side entry points, called one at a time by the tunnel state watcher.
  void BeforeStartDNS();  // Connecting (and after StopDNS at Reconnecting)
  void StartDNS();        // Connected, Reconnected
  void StopDNS();         // Disconnected, Reconnecting

  // 1: removes our rules and prepares one per application name without a server, keys kept
  // open in NrptRuleKeys; 2: gives the prepared rules VpnServerIp as server and closes them.
  void AddDNSRule(int step);
  // Deletes every rule key of ours (and nothing else) under DnsPolicyConfig; falls back to the
  // clean-up script. Safe to call from any task.
  void RemoveDNSRule();
  // Start-up (not on Windows 7): removes the group-policy DNS client key when its
  // DnsPolicyConfig sub-key holds no rules.
  void CheckNrptRegistry();

  // Windows 7.
  void RecordSystemDNS() const;
  std::vector<std::string> getInterfaceIndex() const;
  std::optional<model::NetInterfaceDNSInfo> getInterfaceDNSInfo(const std::string& index) const;
  void ModifyInterfaceDNSInfo() const;
  void RevertInterfaceDNSInfo() const;  // safe to call from any task

 private:
  bool isWindows7() const;
  void startCleanScript();
  void waitForCleanScript();

  const platform::Host host_;
  timing::Clock& clock_;
  DnsSteeringDeps deps_;
  std::mutex script_mutex_;
  int script_pid_ = 0;  // the last clean-up script started, 0 when none is known to run
};

// One name-resolution rule of ours as the registry holds it now.
struct NrptRuleStatus {
  std::string key;                 // "brim_nrptapp.example"
  std::vector<std::string> names;  // the Name value
  std::string servers;             // GenericDNSServers; empty while only prepared
};
// Our rules under DnsPolicyConfig (none when the key is missing); for status pages.
Result<std::vector<NrptRuleStatus>> ListOurRules();

// --- pure rules ---

// One value a rule key gets, with the words its failed write is logged under.
struct NrptValue {
  std::string name;  // "ConfigOptions"
  std::variant<std::string, uint32_t, std::vector<std::string>> data;
  std::string_view failure_label;  // "Set ConfigOptions Value"
};
struct NrptRulePlan {
  std::string rule_name;  // ".corp.example"
  std::string key_path;   // DnsPolicyConfig\brim_nrpt.corp.example
  std::vector<NrptValue> values;
};
// The rules prepared for the application names (one per usable name, in the names' order)
// and the names that cannot name a rule key.
struct NrptPreparation {
  std::vector<NrptRulePlan> rules;
  std::vector<std::string> unusable;
};
NrptPreparation PlanNrptRules(const std::map<std::string, int>& app_domains);
// What every prepared rule gets once the tunnel is up: the gateway's DNS server.
NrptValue NrptServerValue(const std::string& server);

// The rule name of an application name: a leading "*." of a name of two or more characters
// becomes ".".
std::string NrptRuleName(std::string_view app_name);

// Whether a rule name can name one rule key: not empty, no backslash (which would reach other
// keys), no control character, and short enough for a registry key name with our prefix.
bool IsUsableRuleName(std::string_view rule_name);

// The registry path of a rule: DnsPolicyConfig\brim_nrpt<rule name>.
std::string NrptRuleKeyPath(std::string_view rule_name);

// Whether a key under DnsPolicyConfig is one of ours (its name begins with the prefix, in any
// letter case).
bool IsOurRuleKey(std::string_view key_name);

// The saved interface map as a log shows it: map[11:{DHCP:true DNS1:10.0.0.1 DNS2:}].
std::string FormatInterfaceDnsMap(const std::map<std::string, model::NetInterfaceDNSInfo>& map);

}  // namespace brim::tunnel
