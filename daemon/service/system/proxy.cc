// System proxies: the environment first, then the system's own settings.
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/system/system.h"
#include "platform/host.h"

namespace brim::system {

namespace {

std::string Setting(const char* name, const char* fallback) { return utils::EnvOr(name, fallback); }

// An unset variable, an empty one and a platform without system access all look the same to
// callers. An empty upper-case variable therefore lets the lower-case one be tried.
std::optional<std::string> Env(const std::string& name) {
  auto* system = platform::Current().system;
  if (system == nullptr) return std::nullopt;
  auto value = system->GetEnv(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The environment's proxy for `scheme`: <SCHEME>_PROXY (ALL_PROXY for socks), upper case before
// lower case, unless NO_PROXY lists the target.
std::optional<std::string> EnvironmentProxy(const std::string& url, const std::string& scheme) {
  std::string upper = scheme == "socks" ? "ALL" : scheme;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lower = scheme == "socks" ? "all" : scheme;
  const std::string names[] = {upper + "_PROXY", lower + "_proxy"};
  // The first variable with a value decides; a malformed value does not move the search on to the
  // other name.
  for (const auto& name : names) {
    auto value = Env(name);
    if (!value) continue;
    // The exclusion list is read only once a proxy has been found, and the lower-case name counts
    // only when the upper-case one is unset or empty.
    auto no_proxy = Env("NO_PROXY");
    if (!no_proxy) no_proxy = Env("no_proxy");
    if (no_proxy && BypassedByNoProxy(*no_proxy, url)) return std::nullopt;
    return ProxyText("Environment[" + name + "]", *value, scheme);
  }
  return std::nullopt;
}

std::optional<std::string> FindProxy(const std::string& url, const std::string& scheme) {
  // An empty result covers no variable, a listed target and a malformed value alike; in each case
  // the platform is asked next.
  if (auto proxy = EnvironmentProxy(url, scheme)) return proxy;
  auto* network = platform::Current().network;
  if (network == nullptr) return std::nullopt;
  auto found = network->ProxyFor(url, scheme);
  if (!found) {
    logger::Debug("[Proxy Detection] ", scheme, " proxy lookup failed: ", found.message());
    return std::nullopt;
  }
  // A lookup that succeeded without finding a proxy is separate from a failed one and is not
  // logged.
  if (!found->has_value()) return std::nullopt;
  return ProxyText((*found)->source, (*found)->proxy, scheme);
}

}  // namespace

const std::string& PingTarget() {
  // Initialized once on the first call, even with several threads, so later changes to the
  // environment have no effect and the returned reference stays valid.
  static const std::string target = Setting("BRIM_PING_TARGET", "www.baidu.com");
  return target;
}

const std::string& ProxyProbeHttp() {
  static const std::string url = Setting("BRIM_PROXY_PROBE_HTTP", "http://www.baidu.com/");
  return url;
}

const std::string& ProxyProbeHttps() {
  static const std::string url = Setting("BRIM_PROXY_PROBE_HTTPS", "https://www.baidu.com/");
  return url;
}

std::vector<ProxyInfo> GetSystemProxies() {
  struct Probe {
    const char* scheme;
    // A reference is enough because the URLs are function-local statics that outlive the array.
    const std::string& url;
  };
  // The order here is the order of the result. The socks lookup has no URL of its own and uses the
  // https one, so exclusions are checked against that host and port.
  const Probe probes[] = {
      {"http", ProxyProbeHttp()}, {"https", ProxyProbeHttps()}, {"socks", ProxyProbeHttps()}};
  std::vector<ProxyInfo> proxies;
  for (const auto& probe : probes) {
    auto text = FindProxy(probe.url, probe.scheme);
    if (!text) continue;
    // Logging has to come before the push below, which moves the text away. The credentials are
    // already placeholders at this point.
    logger::Info("[Proxy Detection] Found ", probe.scheme,
                 " proxy: ", logger::EscapeOutside(*text));
    proxies.push_back(ProxyInfo{probe.scheme, std::move(*text)});
  }
  return proxies;
}

std::string ProxiesJson(const std::vector<ProxyInfo>& proxies) {
  // Returning early matters because an empty array would be dumped as "[]".
  if (proxies.empty()) return "null";
  // Members in the record's order.
  auto array = nlohmann::ordered_json::array();
  for (const auto& proxy : proxies) {
    // A braced list of pairs that each start with a string becomes a JSON object, not a nested
    // array.
    array.push_back(nlohmann::ordered_json{{"Name", proxy.Name}, {"Data", proxy.Data}});
  }
  // Text from the environment need not be UTF-8; it must not make the dump throw.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brim::system
