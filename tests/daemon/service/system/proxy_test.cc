// Proxy detection: environment variables before the system's settings, the text of each proxy
// with its credentials masked, the log lines, and the JSON the network service sends.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/service/system/system.h"
#include "platform/fake/fake_host.h"
#include "tests/support/log_capture.h"

namespace brim::system {
namespace {

using Found = std::vector<std::pair<std::string, std::string>>;

Found Flatten(const std::vector<ProxyInfo>& proxies) {
  Found out;
  for (const auto& p : proxies) out.emplace_back(p.Name, p.Data);
  return out;
}

TEST(SystemProxiesTest, SourcesInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, platform::SystemProxy> system;
    Found want;
  };
  const Case cases[] = {
      {"direct", {}, {}, {}},
      {"upper case variable",
       {{"HTTP_PROXY", "http://proxy.corp:3128"}},
       {},
       {{"http", "Environment[HTTP_PROXY]|http://proxy.corp:3128"}}},
      {"lower case variable",
       {{"https_proxy", "proxy.corp:3129"}},
       {},
       {{"https", "Environment[https_proxy]|https://proxy.corp:3129"}}},
      {"upper case before lower case",
       {{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:2"}},
       {},
       {{"http", "Environment[HTTP_PROXY]|http://upper:1"}}},
      {"ALL_PROXY stands for socks only",
       {{"ALL_PROXY", "socks5://10.0.0.9:1080"}},
       {},
       {{"socks", "Environment[ALL_PROXY]|socks5://10.0.0.9:1080"}}},
      {"user only",
       {{"HTTP_PROXY", "http://alice@proxy.corp:3128"}},
       {},
       {{"http", "Environment[HTTP_PROXY]|http://<username>@proxy.corp:3128"}}},
      {"user and password",
       {{"HTTPS_PROXY", "http://alice:s3cret@proxy.corp:3128"}},
       {},
       {{"https", "Environment[HTTPS_PROXY]|http://<username>:<password>@proxy.corp:3128"}}},
      {"environment before the system",
       {{"HTTP_PROXY", "env-proxy:8080"}},
       {{"http", {"WinHTTP:NamedProxy", "sys-proxy:8080"}}},
       {{"http", "Environment[HTTP_PROXY]|http://env-proxy:8080"}}},
      {"NO_PROXY bypasses the environment, not the system",
       {{"HTTP_PROXY", "env-proxy:8080"}, {"NO_PROXY", "baidu.com"}},
       {{"http", {"WinHTTP:NamedProxy", "sys-proxy:8080"}}},
       {{"http", "WinHTTP:NamedProxy|http://sys-proxy:8080"}}},
      {"no_proxy in lower case", {{"HTTPS_PROXY", "env-proxy:8080"}, {"no_proxy", "*"}}, {}, {}},
      {"every system source",
       {},
       {{"http", {"WinHTTP:AutoDetect", "http://wpad-proxy:80"}},
        {"https", {"WinHTTP:AutoConfigUrl", "alice:pw@pac-proxy:8443"}},
        {"socks", {"WinHTTP:WinHttpDefault", "socks=10.1.1.1"}}},
       {{"http", "WinHTTP:AutoDetect|http://wpad-proxy:80"},
        {"https", "WinHTTP:AutoConfigUrl|https://<username>:<password>@pac-proxy:8443"}}},
      {"malformed environment value falls through to nothing",
       {{"HTTP_PROXY", "http://pro xy:80"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeHost fakes;
    platform::ScopedHost scoped(fakes.host());
    for (const auto& [name, value] : c.env) fakes.system.SetEnv(name, value);
    for (const auto& [scheme, proxy] : c.system) {
      fakes.network.SetProxy(scheme, std::optional<platform::SystemProxy>(proxy));
    }
    EXPECT_EQ(Flatten(GetSystemProxies()), c.want);
  }
}

TEST(SystemProxiesTest, AsksTheSystemForEachSchemeWithItsProbe) {
  platform::fake::FakeHost fakes;
  platform::ScopedHost scoped(fakes.host());
  fakes.network.SetProxy("https", MakeError("WinHttpGetProxyForUrl: 12180"));
  EXPECT_TRUE(GetSystemProxies().empty());
  const std::vector<std::pair<std::string, std::string>> want = {
      {ProxyProbeHttp(), "http"}, {ProxyProbeHttps(), "https"}, {ProxyProbeHttps(), "socks"}};
  EXPECT_EQ(fakes.network.ProxyQueries(), want);
  EXPECT_EQ(ProxyProbeHttp().rfind("http://", 0), 0u);
  EXPECT_EQ(ProxyProbeHttps().rfind("https://", 0), 0u);
}

TEST(SystemProxiesTest, LogsEachFoundProxyWithoutCredentials) {
  platform::fake::FakeHost fakes;
  platform::ScopedHost scoped(fakes.host());
  fakes.system.SetEnv("HTTP_PROXY", "http://alice:s3cret@proxy.corp:3128");
  fakes.system.SetEnv("ALL_PROXY", "socks5://bob@10.0.0.9:1080");
  fakes.network.SetProxy(
      "https", std::optional<platform::SystemProxy>({"WinHTTP:NamedProxy", "proxy.corp:8080"}));
  testsupport::LogCapture log(logger::Level::kInfo);
  ASSERT_EQ(GetSystemProxies().size(), 3u);
  EXPECT_TRUE(
      log.Contains("[INFO] [Proxy Detection] Found http proxy: "
                   "Environment[HTTP_PROXY]|http://<username>:<password>@proxy.corp:3128\n"));
  EXPECT_TRUE(log.Contains(
      "[INFO] [Proxy Detection] Found https proxy: WinHTTP:NamedProxy|https://proxy.corp:8080\n"));
  EXPECT_TRUE(
      log.Contains("[INFO] [Proxy Detection] Found socks proxy: "
                   "Environment[ALL_PROXY]|socks5://<username>@10.0.0.9:1080\n"));
  EXPECT_FALSE(log.Contains("alice"));
  EXPECT_FALSE(log.Contains("s3cret"));
  EXPECT_FALSE(log.Contains("bob"));
}

TEST(ProxiesJsonTest, ArrayOrNull) {
  EXPECT_EQ(ProxiesJson({}), "null");
  EXPECT_EQ(ProxiesJson({{"http", "WinHTTP:NamedProxy|http://p:80"},
                         {"socks", "Environment[ALL_PROXY]|socks5://<username>@q:1080"}}),
            "[{\"Name\":\"http\",\"Data\":\"WinHTTP:NamedProxy|http://p:80\"},"
            "{\"Name\":\"socks\",\"Data\":\"Environment[ALL_PROXY]|socks5://<username>@q:1080\"}]");
  // Bytes that are not UTF-8 are replaced, never a failure.
  EXPECT_EQ(ProxiesJson({{"http",
                          "a\xff"
                          "b"}}),
            "[{\"Name\":\"http\",\"Data\":\"a\xEF\xBF\xBD"
            "b\"}]");
}

}  // namespace
}  // namespace brim::system
