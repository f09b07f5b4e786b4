// `brimctl doctor`: each check gathers plain facts (doctor_gather.cc) and a pure function here
// decides on them, so every verdict can be table-tested without a service or a registry.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brim::ctl::doctor {

enum class Verdict { kPass, kWarn, kFail };

struct Finding {
  Verdict verdict = Verdict::kPass;
  std::string reason;
  std::string remedy;  // what to do; empty for a pass
};

struct Check {
  std::string name;
  Finding finding;
};

// "PASS", "WARN", "FAIL".
const char* VerdictName(Verdict verdict);

// One line per check, "VERDICT  name: reason", and "    → remedy" under a warning or failure.
std::string RenderText(const std::vector<Check>& checks);
// {"checks": [{"name", "verdict", "reason", "remedy"}...]}; with a failed check also brimctl's
// error members ("error", "hint", "code").
nlohmann::json RenderJson(const std::vector<Check>& checks);
// 1 when any check failed, else 0.
int ExitCode(const std::vector<Check>& checks);

// --- the service itself ---
struct ServiceFacts {
  std::string api_error;   // empty: the control API answered
  std::string diag_error;  // empty: the diagnostics listener answered
  std::string version;
};
Finding DecideService(const ServiceFacts& facts);

// --- certificate files ---
struct CertificateFacts {
  std::string role;  // "client certificate", "CA", ...
  std::string path;
  bool readable = false;
  bool parsed = false;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};
Finding DecideCertificates(const std::vector<CertificateFacts>& files, std::time_t now,
                           int warn_days);

// --- NRPT rules ---
struct NrptRule {
  std::string key;                 // the key's name under DnsPolicyConfig
  std::vector<std::string> names;  // `Name`: ".corp.example", "intranet.example", "."
  std::string servers;             // `GenericDNSServers`; empty: none yet
  bool group_policy = false;       // under the policy path rather than the local one
};

// Whether a rule name covers `name` ("." covers every name, ".x" every name below x and x).
bool RuleCovers(const std::string& rule_name, const std::string& name);
// Whether a rule key is the service's own ("brim_nrpt..." in any case).
bool IsOurs(const NrptRule& rule);

struct NrptFacts {
  std::string os_version;  // "7" uses the local resolver, not rules
  std::vector<NrptRule> rules;
  std::string registry_error;  // reading the rules failed
  std::string vpn_server_ip;   // the tunnel's DNS server as the service knows it
  std::string tunnel_state;    // "Connected", "Disconnected", ...
};
// Group-policy rules: while any exists, Windows ignores every local rule, the service's included.
Finding DecideGroupPolicyRules(const NrptFacts& facts);
// The service's own local rules (stale, unfinished) and foreign local rules that take its names.
Finding DecideLocalRules(const NrptFacts& facts);

// --- the tunnel's DNS server ---
struct DnsProbe {
  bool attempted = false;
  bool answered = false;
  int rcode = 0;
  std::string error;  // why no answer
  std::string name;   // the name asked for
};
struct TunnelDnsFacts {
  std::string tunnel_state;
  std::string vpn_server_ip;
  DnsProbe probe;
};
Finding DecideTunnelDns(const TunnelDnsFacts& facts);

// A catch-all rule ("."): every name no other rule claims goes to its server.
struct CatchAllFacts {
  std::vector<NrptRule> rules;
  std::string vpn_server_ip;
  DnsProbe probe;  // of the tunnel's DNS server (the only server brimctl asks)
};
Finding DecideCatchAll(const CatchAllFacts& facts);

// --- port 53 on the local-resolver path ---
struct PortOwner {
  int pid = 0;
  std::string image;  // empty when unknown
};
struct LocalResolverFacts {
  std::string os_version;
  int state = -1;  // the service's resolver state: 0 unavailable, 1 idle, 2 running; -1 unknown
  int port = 53;
  bool probed = false;
  std::string bind_error;  // empty: the port could be bound just now
  std::vector<PortOwner> owners;
};
Finding DecideLocalResolver(const LocalResolverFacts& facts);

// --- routes ---
struct RouteEntry {
  std::string destination;
  std::string mask;
  std::string gateway;
  std::string interface_address;
};
struct RouteFacts {
  std::string tunnel_state;
  std::string tunnel_address;        // the tunnel adapter's IPv4 address
  std::vector<std::string> remotes;  // the tunnel's endpoints: their host routes are expected
  std::vector<RouteEntry> routes;
  std::string error;  // the route table could not be read
};
Finding DecideRoutes(const RouteFacts& facts);

// --- the gateway: knock and management channel ---
struct KnockFacts {
  std::string server;
  int port = 0;
  std::string portal;      // set by an answered knock, cleared by a logout
  int last_auth_code = 0;  // the reply code of the latest knock call the service took; 0: none
  int channel_port = 0;    // known once a knock was answered since the service started
};
Finding DecideKnock(const KnockFacts& facts);

enum class ConnectResult { kNotTried, kConnected, kRefused, kTimedOut, kOtherError };
struct ChannelFacts {
  std::string server;
  int channel_port = 0;
  std::string state;  // the management channel's state
  ConnectResult probe = ConnectResult::kNotTried;
  std::string probe_error;
};
Finding DecideChannel(const ChannelFacts& facts);
// Whether the channel state calls for a TCP probe of the channel port.
bool ChannelNeedsProbe(const std::string& state, int channel_port);

// The latest reply code of `method` in the diagnostics listener's requests page; 0 when none.
int LastReplyCode(const std::string& requests_page, const std::string& method);

// The listeners of UDP port `port` in `netstat -ano -p UDP` output (Windows layout).
std::vector<PortOwner> ParseUdpOwners(const std::string& netstat_output, int port);

// A DNS query for the A records of `name` (recursion desired); empty when a label is too long.
std::string BuildDnsQuery(uint16_t id, const std::string& name);
// The response code of a reply to the query `id`; nullopt when it is no such reply.
std::optional<int> ParseDnsReplyCode(uint16_t id, const std::string& reply);

// IPv4 dotted text to a number; nullopt when it is not one.
std::optional<uint32_t> ParseIpv4(const std::string& text);

}  // namespace brim::ctl::doctor
