// Network inventory for the control API: adapters with their WMI details, the routing table,
// system proxies, adapter byte counters, the current DNS server, and the two values kept fresh in
// the background (outbound address, ping latency).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/network_info.h"
#include "platform/result.h"

namespace brim::system {

// --- records ---

struct WifiInfo {
  std::string SSID;
  std::string Auth;
  int64_t Level = 0;
};

struct NetAdapter {
  int64_t Index = 0;
  std::string Name;
  std::string IPv4;
  std::string IPv6;
  std::string MacAddress;  // "00:1a:2b:3c:4d:5e", empty when the interface has none
  std::string Gateway;
  std::string DNS1;
  std::string DNS2;
  bool DHCP = false;
  bool Primary = false;
  std::string Type;  // "Tun", "Wifi", "Ethernet" or "TAP"
  std::optional<system::WifiInfo> WifiInfo;
};

struct Route {
  std::string Destination;
  std::string Gateway;  // an address, or "OnLink"
  std::string Mask;
  std::string Interface;
};

struct ProxyInfo {
  std::string Name;  // "http", "https" or "socks"
  std::string Data;  // "<source>|<scheme>://[<username>[:<password>]@]<host>:<port>"
};

struct AdapterIOCounter {
  std::string Name;
  uint64_t ByteIn = 0;
  uint64_t ByteOut = 0;
};

// One entry of Get-NetAdapterStatistics as JSON ("Name", "ReceivedBytes", "SentBytes").
struct nicStats {  // NOLINT(readability-identifier-naming): the record's own name
  std::string Name;
  uint64_t Received = 0;
  uint64_t Sent = 0;
};

// The WMI record of an adapter bound to TCP/IP; Description, DHCPEnabled, DNSServerSearchOrder
// and DefaultIPGateway are the properties read.
using Win32_NetworkAdapterConfiguration = platform::AdapterConfiguration;

// --- settings (environment, read once) ---

// BRIM_PING_TARGET: host pinged once at start.
const std::string& PingTarget();
// BRIM_PROXY_PROBE_HTTP / BRIM_PROXY_PROBE_HTTPS: the URLs proxies are detected for.
const std::string& ProxyProbeHttp();
const std::string& ProxyProbeHttps();

inline constexpr std::string_view kOutboundProbeIp = "8.8.8.8";
inline constexpr int kOutboundProbePort = 80;

// --- adapter configuration cache ---

// Adapter name -> WMI configuration. WMI queries are slow and one adapter list asks for the same
// configuration several times, so each found configuration is kept for kTtl. Expired entries are
// dropped on access at most every kPurgeInterval (no task of its own). Safe for concurrent use.
class AdapterConfigurationCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kTtl{10};
  static constexpr std::chrono::minutes kPurgeInterval{10};

  explicit AdapterConfigurationCache(Clock clock = &std::chrono::steady_clock::now);

  // The entry stored under `name` if it has not expired.
  std::optional<Win32_NetworkAdapterConfiguration> Get(const std::string& name);
  void Put(const std::string& name, Win32_NetworkAdapterConfiguration configuration);
  void Clear();
  // Entries held, expired ones not yet purged included.
  size_t Size() const;

 private:
  struct Entry {
    Win32_NetworkAdapterConfiguration configuration;
    std::chrono::steady_clock::time_point expires;
  };
  void PurgeIfDue(std::chrono::steady_clock::time_point now);

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::chrono::steady_clock::time_point next_purge_;
};

// --- adapters ---

// The listed adapters of the system in its order: those with an address, a known type, and
// (for "utun" names) an IPv4 address. The listing error is returned as it is.
Result<std::vector<NetAdapter>> GetNetAdapters(AdapterConfigurationCache& cache);
// The first listed adapter named exactly `name` / carrying exactly `ip`; errors are logged.
Result<NetAdapter> GetNetAdapter(const std::string& name, AdapterConfigurationCache& cache);
Result<NetAdapter> GetNetAdapterByIPAddress(const std::string& ip,
                                            AdapterConfigurationCache& cache);
// IPv4 and IPv6 text of the interface (the last of each kind); empty when it is not found.
std::pair<std::string, std::string> GetAdapterIPString(const std::string& name);
// "Tun", "Wifi", "Ethernet", "TAP" or "Other".
std::string GetNetAdapterType(const std::string& name, AdapterConfigurationCache& cache);
// First and second DNS server of the adapter, empty where missing.
std::pair<std::string, std::string> GetDNSServers(const std::string& name,
                                                  AdapterConfigurationCache& cache);
// First default gateway, empty when missing.
std::string GetGateway(const std::string& name, AdapterConfigurationCache& cache);
std::optional<Win32_NetworkAdapterConfiguration> GetNetAdapterConfigurationByName(
    const std::string& name, AdapterConfigurationCache& cache);
// Not cached: there is no name to keep it under.
std::optional<Win32_NetworkAdapterConfiguration> GetNetAdapterConfigurationByIndex(
    int interface_index);

// The DNS server in use: the tunnel adapter's while the tunnel is connected, else that of the
// adapter carrying the outbound address, else "default".
std::string GetCurrentDns(AdapterConfigurationCache& cache);

// --- proxies ---

// http, https and socks proxies found (environment first, then the system's settings), each
// logged; empty when the connection is direct.
std::vector<ProxyInfo> GetSystemProxies();
// The JSON array of {"Name","Data"} objects, or the text null for an empty list.
std::string ProxiesJson(const std::vector<ProxyInfo>& proxies);

// --- routes ---

std::vector<Route> GetRouteTables();

// --- byte counters ---

// One run whose result serves every caller waiting for it. A caller that comes while a run is
// under way waits for the next, which starts after it came, so no caller gets what was read
// before its call; however many call at once, one run at a time is under way.
template <typename T>
class SharedRun {
 public:
  T Get(const std::function<T()>& run) {
    std::unique_lock lock(mutex_);
    const uint64_t wanted = started_ + 1;
    while (finished_ < wanted) {
      if (running_) {
        ++waiting_;
        done_.wait(lock);
        --waiting_;
        continue;
      }
      running_ = true;
      const uint64_t mine = ++started_;
      lock.unlock();
      T result = run();
      lock.lock();
      last_ = std::move(result);
      finished_ = mine;
      running_ = false;
      done_.notify_all();
    }
    return *last_;
  }
  // Callers waiting for a run of another.
  size_t Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  size_t waiting_ = 0;
  uint64_t started_ = 0;
  uint64_t finished_ = 0;
  bool running_ = false;
  std::optional<T> last_;
};

// The commands of the 32-bit readers (every adapter's statistics, or the wmic sums), each run
// shared by the callers at once.
struct OctetsRuns {
  SharedRun<Result<std::vector<nicStats>>> nic_stats;
  SharedRun<std::pair<uint64_t, uint64_t>> wmic_sums;
};

// Chooses the reader by the Windows version and bit width of this machine.
Result<AdapterIOCounter> GetNetAdapterIO(const std::string& name);
enum class OctetsReader { kWindows64, kWindows32, kWindows7_32 };
// With the reader already chosen (the version and width do not change while the service runs);
// `runs`, when given, shares the commands of the 32-bit readers between callers at once.
Result<AdapterIOCounter> GetNetAdapterIO(OctetsReader reader, const std::string& name,
                                         OctetsRuns* runs = nullptr);
Result<AdapterIOCounter> GetWindows_64NetAdapterOctets(const std::string& name);
Result<AdapterIOCounter> GetWindows_32NetAdapterOctets(const std::string& name,
                                                       OctetsRuns* runs = nullptr);
// Sums over every interface, whatever the name; never fails.
Result<AdapterIOCounter> GetWindows7_32NetAdapterOctets(const std::string& name,
                                                        OctetsRuns* runs = nullptr);
// Sum of the wmic raw performance counter `property` over all interfaces; 0 on any failure.
uint64_t _wmic_perfdata_tcpip(const std::string& property);  // NOLINT(bugprone-reserved-identifier)

// The command of GetWindows_32NetAdapterOctets, put after "cmd.exe /c" as it stands.
inline constexpr std::string_view kNicStatsCommand =
    "powershell.exe \"(Get-NetAdapterStatistics | Select-Object -Property "
    "Name,ReceivedBytes,SentBytes | ConvertTo-Json).ToString()";
// The wmic command of _wmic_perfdata_tcpip, followed by the property name.
inline constexpr std::string_view kWmicPerfCommand =
    "wmic path Win32_PerfRawData_Tcpip_NetworkInterface Get ";

// --- outbound address and ping ---

// The local address of a UDP socket "connected" to 8.8.8.8:80.
Result<std::string> GetOutboundIP();
// Replaces the outbound address when it changed; errors keep the old one.
void RefreshOutBoundIp();

struct PingResult {
  bool reachable = false;
  std::chrono::microseconds average{0};  // of the replies that came back
};

// IPv4 addresses of a host name.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

struct PingOptions {
  Resolver resolve;  // empty: the system's resolver
  Sleeper sleep;     // empty: timing::Sleep
};

inline constexpr int kPingReplies = 3;
// A lost reply must not keep the ping running: at most this many requests, each waiting up to
// kPingInterval for its reply (about 6 s in all).
inline constexpr int kPingMaxRequests = 6;
inline constexpr size_t kPingPayloadSize = 24;
inline constexpr std::chrono::milliseconds kPingInterval{1000};

// Echo requests one per kPingInterval until kPingReplies replies came back (or the requests ran
// out). An address text is used as it is; a name is resolved first.
PingResult Ping(const std::string& host, const PingOptions& options = {});
// Pings PingTarget() and stores the average in whole milliseconds, or -1 without a reply.
void RefreshPing(const PingOptions& options = {});
// The system resolver's IPv4 addresses for `host`.
Result<std::vector<std::string>> ResolveIPv4(const std::string& host);

// --- pure rules (tested with tables, fuzzed) ---

// IPv4 routes of "route print" output: lines with at least five blank-separated fields whose
// first reads as an IP address. A gateway that is no address (On-link) becomes "OnLink".
std::vector<Route> ParseRoutePrint(std::string_view text);
// Get-NetAdapterStatistics JSON: a list, or one object when there is a single adapter.
Result<std::vector<nicStats>> ParseNicStats(std::string_view text);
// Sum of the lines of wmic output that read as unsigned decimal numbers (saturating).
uint64_t SumWmicCounters(std::string_view text);
// Type from a WMI description, "Other" when none of the known words is in it.
std::string TypeFromDescription(std::string_view description);
// Raw hardware address bytes as "00:1a:2b:3c:4d:5e".
std::string MacText(std::string_view hardware_address);
// The last IPv4 and IPv6 address of the adapter, in canonical text.
std::pair<std::string, std::string> AdapterIPStrings(const platform::NetAdapter& adapter);
// Whether `text` reads as an IPv4 or IPv6 address.
bool IsIPAddress(std::string_view text);

OctetsReader ChooseOctetsReader(std::string_view os_version, std::string_view arch);

// The proxy text for `proxy` ("[scheme://][user[:password]@]host[:port]") found by `source`;
// the scheme defaults to `scheme`, the port to the scheme's usual one. nullopt when malformed.
std::optional<std::string> ProxyText(std::string_view source, std::string_view proxy,
                                     std::string_view scheme);
// Whether NO_PROXY-style `no_proxy` (comma-separated hosts, domains, "*") lists the host of
// `url`.
bool BypassedByNoProxy(std::string_view no_proxy, std::string_view url);

}  // namespace brim::system
