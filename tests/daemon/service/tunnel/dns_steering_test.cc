// DNS steering: NRPT rules in the registry (against the in-memory registry and the host-root
// directory tree alike) and the Windows 7 netsh path (against scripted netsh output, and the
// netsh stand-in of the Linux host through the real process runner).
#include "daemon/service/tunnel/dns_steering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/service/state/state.h"
#include "platform/fake/fake_host.h"
#include "platform/posix/posix_backends.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/log_capture.h"

namespace brim::tunnel {
namespace {

using constant::ConnectionState;
using model::NetInterfaceDNSInfo;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string kPolicy(kDnsPolicyConfigKey);
const std::string kForeign = kPolicy + "\\{0A1B2C3D-FOREIGN-RULE}";

// A clock whose sleeps return at once, after telling the test of them.
class HookClock final : public timing::Clock {
 public:
  std::function<void(std::chrono::milliseconds)> on_sleep = [](std::chrono::milliseconds) {};
  std::chrono::steady_clock::time_point Now() override { return {}; }
  bool Sleep(std::chrono::milliseconds duration, const std::stop_token&) override {
    on_sleep(duration);
    return true;
  }
  Result<timing::Timer> After(std::chrono::milliseconds, std::function<void()>) override {
    return MakeError("no timers here");
  }
};

void SetDomains(const std::vector<std::string>& names) {
  auto map = std::make_shared<std::map<std::string, int>>();
  for (const auto& n : names) (*map)[n] = 1;
  state::AppDomains.Update(std::move(map));
}

void ResetState() {
  SetDomains({});
  state::VpnServerIp.Update("");
  state::InterfaceDnsBackup.Update(std::make_shared<std::map<std::string, NetInterfaceDNSInfo>>());
  state::InterfaceDnsModified.Update(false);
  state::LocalDnsState.Update(static_cast<ConnectionState>(1));
  state::NrptRuleKeys.Update(
      std::make_shared<std::vector<std::shared_ptr<platform::RegistryKey>>>());
}

// ---- the plan of the rules, without a registry ----

TEST(NrptPlanTest, OneRuleWithSixValuesPerUsableNameInTheNamesOrder) {
  const NrptPreparation plan =
      PlanNrptRules({{"*.corp.example", 1}, {"a\\b", 1}, {"intranet.example", 1}, {"", 1}});
  EXPECT_THAT(plan.unusable, ElementsAre("", "a\\b"));
  ASSERT_EQ(plan.rules.size(), 2u);
  EXPECT_EQ(plan.rules[0].rule_name, ".corp.example");
  EXPECT_EQ(plan.rules[0].key_path, kPolicy + "\\brim_nrpt.corp.example");
  EXPECT_EQ(plan.rules[1].key_path, kPolicy + "\\brim_nrptintranet.example");
  using Data = std::variant<std::string, uint32_t, std::vector<std::string>>;
  const std::vector<std::pair<std::string, Data>> expected = {
      {"Comment", std::string()},
      {"ConfigOptions", uint32_t{8}},
      {"DisplayName", std::string()},
      {"IPSECCARestriction", std::string()},
      {"Name", std::vector<std::string>{".corp.example"}},
      {"Version", uint32_t{2}}};
  ASSERT_EQ(plan.rules[0].values.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(plan.rules[0].values[i].name, expected[i].first);
    EXPECT_EQ(plan.rules[0].values[i].data, expected[i].second) << expected[i].first;
  }
  EXPECT_TRUE(PlanNrptRules({}).rules.empty());

  const NrptValue server = NrptServerValue("10.8.0.1");
  EXPECT_EQ(server.name, "GenericDNSServers");
  EXPECT_EQ(server.data, Data(std::string("10.8.0.1")));
}

// ---- registry environments: the fake registry, or the host-root tree in a temp folder ----

struct FakeRegistryEnv {
  platform::Registry& registry(platform::fake::FakeHost& fakes) { return fakes.registry; }
};

struct HostRootRegistryEnv {
  platform::testing::TempDir dir;
  platform::posix::PosixRegistry posix{dir.path(), dir / "machine-id"};
  platform::Registry& registry(platform::fake::FakeHost&) { return posix; }
};

template <typename Env>
class NrptTest : public ::testing::Test {
 protected:
  NrptTest() : host_(MakeHost()), scoped_(host_) {
    ResetState();
    fakes_.process.AddProgram("cmd");
  }
  ~NrptTest() override { ResetState(); }

  platform::Host MakeHost() {
    platform::Host host = fakes_.host();
    host.registry = &env_.registry(fakes_);
    return host;
  }
  platform::Registry& registry() { return *host_.registry; }

  DnsSteering Steering(const std::string& os = "10") {
    DnsSteeringDeps deps;
    deps.os_version = [os] { return os; };
    return DnsSteering(host_, clock_, deps);
  }

  bool HasKey(const std::string& path) { return registry().OpenKey(path).ok(); }
  std::vector<std::string> SubKeys(const std::string& path) {
    auto key = registry().OpenKey(path);
    if (!key) return {};
    return (*key)->SubKeyNames().value_or({});
  }
  platform::RegistryValue Value(const std::string& path, const std::string& name) {
    auto key = registry().OpenKey(path);
    EXPECT_TRUE(key.ok()) << path;
    if (!key) return {};
    auto value = (*key)->GetValue(name);
    EXPECT_TRUE(value.ok()) << path << " " << name;
    return value.value_or({});
  }
  void MakeForeignRule() {
    auto key = registry().CreateKey(kForeign);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE((*key)->SetString("GenericDNSServers", "192.0.2.1").ok());
    ASSERT_TRUE(registry().CreateKey(kForeign + "\\Nested").ok());
  }
  std::vector<platform::Command> Scripts() { return fakes_.process.CommandsFor("cmd"); }

  platform::fake::FakeHost fakes_;
  Env env_;
  platform::Host host_;
  platform::ScopedHost scoped_;
  testsupport::LogCapture log_;
  HookClock clock_;
};

using RegistryEnvs = ::testing::Types<FakeRegistryEnv, HostRootRegistryEnv>;
TYPED_TEST_SUITE(NrptTest, RegistryEnvs);

TYPED_TEST(NrptTest, TwoNamesWithAWildcardThroughATunnelRun) {
  this->MakeForeignRule();
  SetDomains({"*.corp.example", "intranet.example"});
  auto steering = this->Steering();

  steering.BeforeStartDNS();  // Connecting
  EXPECT_THAT(this->SubKeys(kPolicy),
              UnorderedElementsAre("brim_nrpt.corp.example", "brim_nrptintranet.example",
                                   "{0A1B2C3D-FOREIGN-RULE}"));
  for (const auto& [key, name] :
       std::map<std::string, std::string>{{"brim_nrpt.corp.example", ".corp.example"},
                                          {"brim_nrptintranet.example", "intranet.example"}}) {
    SCOPED_TRACE(key);
    const std::string path = kPolicy + "\\" + key;
    EXPECT_EQ(this->Value(path, "ConfigOptions").dword, 8u);
    EXPECT_EQ(this->Value(path, "Version").dword, 2u);
    EXPECT_EQ(this->Value(path, "Name").type, platform::RegistryValueType::kMultiString);
    EXPECT_THAT(this->Value(path, "Name").strings, ElementsAre(name));
    for (const char* empty : {"Comment", "DisplayName", "IPSECCARestriction"}) {
      EXPECT_EQ(this->Value(path, empty).type, platform::RegistryValueType::kString);
      EXPECT_EQ(this->Value(path, empty).text, "");
    }
    auto key_now = this->registry().OpenKey(path);
    EXPECT_EQ((*key_now)->GetValue("GenericDNSServers").error().code, kNotFound);
  }
  EXPECT_EQ(state::NrptRuleKeys.Value()->size(), 2u);

  state::VpnServerIp.Update("10.8.0.1");
  steering.StartDNS();  // Connected
  EXPECT_EQ(this->Value(kPolicy + "\\brim_nrpt.corp.example", "GenericDNSServers").text,
            "10.8.0.1");
  EXPECT_EQ(this->Value(kPolicy + "\\brim_nrptintranet.example", "GenericDNSServers").text,
            "10.8.0.1");
  EXPECT_TRUE(state::NrptRuleKeys.Value()->empty());
  // A second activation without a preparation finds nothing to do.
  state::VpnServerIp.Update("10.8.0.99");
  steering.AddDNSRule(2);
  EXPECT_EQ(this->Value(kPolicy + "\\brim_nrptintranet.example", "GenericDNSServers").text,
            "10.8.0.1");

  steering.StopDNS();  // Disconnected
  EXPECT_THAT(this->SubKeys(kPolicy), ElementsAre("{0A1B2C3D-FOREIGN-RULE}"));
  EXPECT_EQ(this->Value(kForeign, "GenericDNSServers").text, "192.0.2.1");
  EXPECT_TRUE(this->HasKey(kForeign + "\\Nested"));
  EXPECT_TRUE(this->Scripts().empty());
  EXPECT_TRUE(this->log_.Contains("[INFO] 关闭隧道，删除nrpt规则。"));
  EXPECT_TRUE(this->log_.Contains("[INFO] registry注册表操作库删除成功"));
  EXPECT_TRUE(this->log_.Contains("[INFO] 准备添加nrpt规则完毕，时间戳为: "));
}

TYPED_TEST(NrptTest, PreparationReplacesEarlierRulesOfOursOnly) {
  this->MakeForeignRule();
  ASSERT_TRUE(this->registry().CreateKey(kPolicy + "\\brim_nrptstale.example\\Deeper").ok());
  SetDomains({"fresh.example"});
  this->Steering().AddDNSRule(1);
  EXPECT_THAT(this->SubKeys(kPolicy),
              UnorderedElementsAre("brim_nrptfresh.example", "{0A1B2C3D-FOREIGN-RULE}"));
  EXPECT_TRUE(this->HasKey(kForeign + "\\Nested"));
}

TYPED_TEST(NrptTest, RemovalMatchesThePrefixInAnyLetterCase) {
  // Key names are case-insensitive, as the clean-up script's -like match is.
  struct Case {
    const char* key;
    bool ours;
  };
  const Case cases[] = {
      {"brim_nrptlower.example", true},  {"BRIM_NRPTupper.example", true},
      {"Brim_Nrpt.mixed.example", true}, {"BRIM_NRPT", true},
      {"brim_nrp.short.example", false}, {"xbrim_nrpt.example", false},
      {"brim-nrpt.dash.example", false}, {"{0A1B2C3D-FOREIGN-RULE}", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(this->registry().CreateKey(kPolicy + "\\" + c.key + "\\Nested").ok()) << c.key;
  }
  this->Steering().RemoveDNSRule();
  const auto left = this->SubKeys(kPolicy);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(std::count(left.begin(), left.end(), c.key), c.ours ? 0 : 1);
  }
  EXPECT_TRUE(this->Scripts().empty());
  EXPECT_TRUE(this->log_.Contains("[INFO] registry注册表操作库删除成功"));
}

TYPED_TEST(NrptTest, NoDnsPolicyConfigKeyMeansNothingToDelete) {
  this->Steering().RemoveDNSRule();
  EXPECT_TRUE(this->log_.Contains("[ERRO] 系统中没有DnsPolicyConfig注册表项，不用删除。"));
  EXPECT_FALSE(this->log_.Contains("删除nrpt规则完毕"));
  EXPECT_TRUE(this->Scripts().empty());
  EXPECT_FALSE(this->HasKey(kPolicy));
}

TYPED_TEST(NrptTest, EmptyPolicyKeyIsLeftAlone) {
  ASSERT_TRUE(this->registry().CreateKey(kPolicy).ok());
  this->Steering().RemoveDNSRule();
  EXPECT_TRUE(this->log_.Contains("[INFO] 注册表nrpt policy为空，不用删除。"));
  EXPECT_TRUE(this->HasKey(kPolicy));
  EXPECT_TRUE(this->Scripts().empty());
}

TYPED_TEST(NrptTest, EmptyApplicationSetChangesNothingUntilDisconnected) {
  ASSERT_TRUE(this->registry().CreateKey(kPolicy + "\\brim_nrptleftover.example").ok());
  auto steering = this->Steering();
  steering.BeforeStartDNS();
  state::VpnServerIp.Update("10.8.0.1");
  steering.StartDNS();
  EXPECT_THAT(this->SubKeys(kPolicy), ElementsAre("brim_nrptleftover.example"));
  EXPECT_FALSE(this->log_.Contains("nrpt规则，时间戳为"));
  EXPECT_TRUE(this->log_.Contains("[INFO] 没有可以访问的4层域名类型应用，不修改dns配置。"));
  steering.StopDNS();
  EXPECT_TRUE(this->SubKeys(kPolicy).empty());
  EXPECT_TRUE(this->fakes_.process.Commands().empty());
}

TYPED_TEST(NrptTest, HostileApplicationNamesStayInsideTheirRuleKey) {
  const std::string long_name(400, 'a');
  SetDomains({"evil\\..\\..\\Run", "..\\..\\..\\SOFTWARE\\Evil", "a/b/../../c", "\"quoted\" name",
              "..", long_name, "line\r\nForged entry", std::string("nul\0byte", 8),
              "*.ok.example"});
  this->Steering().AddDNSRule(1);
  // Only keys of ours, each directly below DnsPolicyConfig; nothing anywhere else.
  EXPECT_THAT(this->SubKeys(kPolicy),
              UnorderedElementsAre("brim_nrpt.ok.example", "brim_nrpta/b/../../c",
                                   "brim_nrpt\"quoted\" name", "brim_nrpt.."));
  for (const auto& key : this->SubKeys(kPolicy))
    EXPECT_TRUE(this->SubKeys(kPolicy + "\\" + key).empty()) << key;
  EXPECT_THAT(this->SubKeys("SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters"),
              ElementsAre("DnsPolicyConfig"));
  EXPECT_FALSE(this->HasKey("SOFTWARE\\Evil"));
  EXPECT_FALSE(this->HasKey("SYSTEM\\CurrentControlSet\\Services\\Run"));
  EXPECT_THAT(this->Value(kPolicy + "\\brim_nrpt..", "Name").strings, ElementsAre(".."));
  // Rejected names are logged on one line each.
  EXPECT_EQ(this->log_.Count("application name unusable as a rule key"), 5u);
  EXPECT_FALSE(this->log_.Contains("\nForged entry"));
  EXPECT_EQ(state::NrptRuleKeys.Value()->size(), 4u);
}

TYPED_TEST(NrptTest, GroupPolicyKeyGoesOnlyWithAnEmptyDnsPolicyConfig) {
  const std::string client(kDnsClientPolicyKey);
  struct Case {
    std::string name;
    std::vector<std::string> keys;  // made below the DNSClient policy key ("" is the key itself)
    std::vector<std::string> kept;  // still there afterwards
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no policy key",
       {},
       {},
       "[INFO] 系统中没有【SOFTWARE\\Policies\\Microsoft\\Windows "
       "NT\\DNSClient】注册表项，不用删除。"},
      {"empty DnsPolicyConfig",
       {"\\DnsPolicyConfig"},
       {},
       "[INFO] win8、10、11系统上删除【SOFTWARE\\Policies\\Microsoft\\Windows "
       "NT\\DNSClient\\DnsPolicyConfig】注册表成功。"},
      {"group-policy rules present",
       {"\\DnsPolicyConfig\\{GPO-RULE}"},
       {"\\DnsPolicyConfig\\{GPO-RULE}"},
       "[ERRO] win8、10、11系统上删除【DnsPolicyConfig】注册表失败：Access is denied."},
      {"no DnsPolicyConfig sub-key",
       {""},
       {""},
       "[ERRO] win8、10、11系统上删除【DnsPolicyConfig】注册表失败："},
      {"other policy beside DnsPolicyConfig",
       {"\\DnsPolicyConfig", "\\OtherPolicy"},
       {"\\OtherPolicy"},
       "[ERRO] win8、10、11系统上删除【SOFTWARE\\Policies\\Microsoft\\Windows "
       "NT\\DNSClient】注册表失败：Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)this->registry().DeleteTree("SOFTWARE\\Policies");
    for (const auto& k : c.keys) ASSERT_TRUE(this->registry().CreateKey(client + k).ok());
    testsupport::LogCapture log;
    this->Steering().CheckNrptRegistry();
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    EXPECT_EQ(this->HasKey(client), !c.kept.empty());
    for (const auto& k : c.kept) EXPECT_TRUE(this->HasKey(client + k)) << k;
    if (c.kept.size() == 1 && c.kept[0] == "\\OtherPolicy") {
      EXPECT_FALSE(this->HasKey(client + "\\DnsPolicyConfig"));
    }
  }
  // Windows 7 has no NRPT: the key is not even looked at.
  (void)this->registry().CreateKey(client + "\\DnsPolicyConfig");
  this->Steering("7").CheckNrptRegistry();
  EXPECT_TRUE(this->HasKey(client + "\\DnsPolicyConfig"));
}

// ---- failures, with the fake registry's injected errors ----

class NrptFailureTest : public NrptTest<FakeRegistryEnv> {};

TEST_F(NrptFailureTest, AFailedDeletionIsLoggedTheRestGoAndTheScriptRuns) {
  MakeForeignRule();
  for (const char* name : {"brim_nrpta.example", "brim_nrptb.example", "brim_nrptc.example"}) {
    ASSERT_TRUE(registry().CreateKey(kPolicy + "\\" + name).ok());
  }
  fakes_.registry.FailOperation("DeleteTree", kPolicy + "\\brim_nrptb.example",
                                MakeError("Access is denied.", 5));
  Steering().RemoveDNSRule();
  EXPECT_TRUE(log_.Contains("[ERRO] 删除key【brim_nrptb.example】失败：Access is denied."));
  EXPECT_THAT(SubKeys(kPolicy),
              UnorderedElementsAre("brim_nrptb.example", "{0A1B2C3D-FOREIGN-RULE}"));
  EXPECT_FALSE(log_.Contains("registry注册表操作库删除成功"));
  EXPECT_TRUE(log_.Contains("[ERRO] registry注册表操作库删除失败,使用powerShell脚本删除:\n"));
  EXPECT_TRUE(log_.Contains("[INFO] powerShell脚本删除nrpt规则成功。"));
  EXPECT_TRUE(log_.Contains("[INFO] 删除nrpt规则完毕，时间戳为: "));
  ASSERT_EQ(Scripts().size(), 1u);
  EXPECT_THAT(Scripts()[0].args, ElementsAre("/C", "C:\\Windows\\TEMP\\BrimCleanNRPT.bat"));
  EXPECT_TRUE(HasKey(kForeign + "\\Nested"));
}

TEST_F(NrptFailureTest, OpenAndListingFailuresFallBackToTheScript) {
  ASSERT_TRUE(registry().CreateKey(kPolicy + "\\brim_nrpta.example").ok());
  fakes_.registry.FailOperation("OpenKey", kPolicy, MakeError("Access is denied.", 5));
  Steering().RemoveDNSRule();
  EXPECT_TRUE(log_.Contains("[ERRO] 打开nrpt注册表失败：Access is denied."));
  EXPECT_TRUE(log_.Contains(
      "[ERRO] registry注册表操作库删除失败,使用powerShell脚本删除:Access is denied."));
  fakes_.registry.ClearFailures();
  fakes_.registry.FailOperation("SubKeyNames", kPolicy, MakeError("listing broke"));
  fakes_.process.SetFailure("cmd", MakeError("no cmd"));
  Steering().RemoveDNSRule();
  EXPECT_TRUE(log_.Contains("[ERRO] 打开DnsPolicyConfig注册表的子项失败：listing broke"));
  EXPECT_TRUE(
      log_.Contains("[ERRO] dns:RemoveDNSRule() >> "
                    "powerShell脚本删除nrpt规则失败:C:\\Windows\\TEMP\\BrimCleanNRPT.bat"));
  EXPECT_EQ(Scripts().size(), 2u);
}

TEST_F(NrptFailureTest, FailedWritesAreLoggedPerValueAndTheRestStillWritten) {
  SetDomains({"a.example"});
  const std::string rule = kPolicy + "\\brim_nrpta.example";
  fakes_.registry.FailOperation("SetDword", rule, MakeError("disk full"));
  Steering().AddDNSRule(1);
  EXPECT_TRUE(log_.Contains("[ERRO] 添加nrpt注册表Set ConfigOptions Value 错误:disk full"));
  EXPECT_TRUE(log_.Contains("[ERRO] 添加nrpt注册表Set Version Value 错误:disk full"));
  EXPECT_THAT(Value(rule, "Name").strings, ElementsAre("a.example"));
  EXPECT_EQ(Value(rule, "IPSECCARestriction").text, "");
  fakes_.registry.FailOperation("SetString", rule, MakeError("gone"));
  state::VpnServerIp.Update("10.8.0.1");
  Steering().AddDNSRule(2);
  EXPECT_TRUE(log_.Contains("[ERRO] 添加nrpt注册表Set GenericDNSServers Value 错误:gone"));
  EXPECT_TRUE(state::NrptRuleKeys.Value()->empty());
}

// A clean-up script started by the removal deletes every "brim_nrpt*" key it finds, so the
// preparation creates its rules only once that script has ended (within a bound).
TEST_F(NrptFailureTest, PreparationWaitsForTheCleanUpScriptItStarted) {
  ASSERT_TRUE(registry().CreateKey(kPolicy + "\\brim_nrptold.example").ok());
  fakes_.registry.FailOperation("DeleteTree", kPolicy + "\\brim_nrptold.example",
                                MakeError("Access is denied.", 5));
  SetDomains({"new.example"});
  int sleeps = 0;
  bool created_while_script_ran = false;
  DnsSteeringDeps deps;
  deps.os_version = [] { return "10"; };
  HookClock clock;
  clock.on_sleep = [&](std::chrono::milliseconds) {
    created_while_script_ran |= HasKey(kPolicy + "\\brim_nrptnew.example");
    if (++sleeps == 3) {
      // The script does its work and ends.
      fakes_.registry.ClearFailures();
      (void)registry().DeleteTree(kPolicy + "\\brim_nrptold.example");
      for (const auto& p : fakes_.process.Processes()) fakes_.process.RemoveProcess(p.pid);
    }
  };
  DnsSteering steering(host_, clock, deps);
  steering.AddDNSRule(1);
  EXPECT_EQ(sleeps, 3);
  EXPECT_FALSE(created_while_script_ran);
  EXPECT_THAT(SubKeys(kPolicy), ElementsAre("brim_nrptnew.example"));

  // A script that never ends holds the preparation up only for the bound.
  fakes_.registry.FailOperation("DeleteTree", kPolicy + "\\brim_nrptnew.example",
                                MakeError("Access is denied.", 5));
  sleeps = 0;
  clock.on_sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  deps.script_wait = std::chrono::milliseconds(1000);
  deps.script_poll = std::chrono::milliseconds(100);
  DnsSteering stuck(host_, clock, deps);
  stuck.AddDNSRule(1);
  EXPECT_EQ(sleeps, 10);
  EXPECT_TRUE(log_.Contains("still running after 1000 ms"));
  EXPECT_TRUE(HasKey(kPolicy + "\\brim_nrptnew.example"));
}

// ---- Windows 7 ----

const std::string kInterfaces =
    "\r\n"
    "Idx     Met         MTU          State                Name\r\n"
    "---  ----------  ----------  ------------  ---------------------------\r\n"
    "  1          50  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
    " 12           5        1500  disconnected  Wireless Network Connection\r\n"
    " 11          10        1500  connected     Local Area Connection\r\n"
    "\r\n";
const std::string kDhcpDns =
    "\r\nConfiguration for interface \"Local Area Connection\"\r\n"
    "    DNS servers configured through DHCP:  192.168.1.1\r\n"
    "                                          192.168.1.2\r\n"
    "    Register with which suffix:           Primary only\r\n\r\n";
const std::string kStaticDns =
    "\r\nConfiguration for interface \"Local Area Connection\"\r\n"
    "    Statically Configured DNS Servers:    10.20.30.40\r\n"
    "                                          10.20.30.41\r\n"
    "                                          10.20.30.42\r\n"
    "    Register with which suffix:           Primary only\r\n\r\n";

std::vector<std::string> Lines(const std::vector<platform::Command>& commands) {
  std::vector<std::string> lines;
  for (const auto& c : commands) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    lines.push_back(line);
  }
  return lines;
}

class Windows7Test : public ::testing::Test {
 protected:
  Windows7Test() : scoped_(fakes_.host()) {
    ResetState();
    SetDomains({"*.corp.example"});
    fakes_.process.SetOutput("netsh", {"interface", "ipv4", "show", "interfaces"},
                             {0, kInterfaces, "", false});
    fakes_.process.SetProgramOutput("netsh", {0, "\r\nOk.\r\n\r\n", "", false});
  }
  ~Windows7Test() override { ResetState(); }

  DnsSteering Steering() {
    DnsSteeringDeps deps;
    deps.os_version = [] { return "7"; };
    deps.startup_local_dns = [this] {
      ++starts_;
      if (!resolver_starts_) return false;
      state::LocalDnsState.Update(static_cast<ConnectionState>(2));
      return true;
    };
    deps.stop_local_dns = [this] {
      ++stops_;
      state::LocalDnsState.Update(static_cast<ConnectionState>(1));
    };
    return DnsSteering(fakes_.host(), clock_, deps);
  }
  void SetDns(const std::string& index, const std::string& output) {
    fakes_.process.SetOutput("netsh", {"interface", "ip", "show", "dns", index},
                             {0, output, "", false});
  }
  std::vector<std::string> Changes() const {
    std::vector<std::string> changes;
    for (const auto& line : Lines(fakes_.process.CommandsFor("netsh"))) {
      if (line.find(" show ") == std::string::npos) changes.push_back(line);
    }
    return changes;
  }
  std::map<std::string, NetInterfaceDNSInfo> Backup() { return *state::InterfaceDnsBackup.Value(); }

  platform::fake::FakeHost fakes_;
  platform::ScopedHost scoped_;
  testsupport::LogCapture log_;
  HookClock clock_;
  bool resolver_starts_ = true;
  int starts_ = 0;
  int stops_ = 0;
};

TEST_F(Windows7Test, DhcpAdapterIsSetBackToDhcpAfterTheRun) {
  SetDns("11", kDhcpDns);
  auto steering = Steering();
  steering.BeforeStartDNS();
  EXPECT_EQ(
      Backup(),
      (std::map<std::string, NetInterfaceDNSInfo>{{"11", {true, "192.168.1.1", "192.168.1.2"}}}));
  EXPECT_TRUE(log_.Contains(
      "[INFO] 【netsh interface ip show dns 11】命令执行结果为DHCP方式设置dns地址:Configuration "
      "for interface \"Local Area Connection\"\n    DNS servers configured through DHCP:  "
      "192.168.1.1\n"));

  steering.StartDNS();
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(state::InterfaceDnsModified.Value());
  EXPECT_THAT(Changes(),
              ElementsAre("netsh interface ip set dns 11 static 127.0.0.1 primary validate=no"));
  EXPECT_TRUE(log_.Contains("[INFO] netsh方式修改网卡dns配置成功。"));

  steering.StopDNS();
  EXPECT_THAT(Changes(),
              ElementsAre("netsh interface ip set dns 11 static 127.0.0.1 primary validate=no",
                          "netsh interface ipv4 set dnsservers 11 dhcp"));
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(state::InterfaceDnsModified.Value());
  EXPECT_TRUE(Backup().empty());
  EXPECT_TRUE(log_.Contains("[INFO] 还原回dhcp自动配置dns方式"));
  EXPECT_TRUE(fakes_.registry.Operations().empty());
}

TEST_F(Windows7Test, StaticAdapterWithMoreThanTwoServersRestoresTheFirstTwo) {
  SetDns("11", kStaticDns);
  auto steering = Steering();
  steering.BeforeStartDNS();
  EXPECT_EQ(Backup()["11"], (NetInterfaceDNSInfo{false, "10.20.30.40", "10.20.30.41"}));
  EXPECT_TRUE(log_.Contains(
      "[ERRO] 【netsh interface ip show dns 11】命令执行结果匹配到dns服务器ip大于2个："));
  steering.StartDNS();
  steering.StopDNS();
  EXPECT_THAT(Changes(),
              ElementsAre("netsh interface ip set dns 11 static 127.0.0.1 primary validate=no",
                          "netsh interface ip set dns 11 static 10.20.30.40 primary validate=no",
                          "netsh interface ip add dns 11 10.20.30.41 index=2 validate=no"));
  EXPECT_TRUE(log_.Contains("[INFO] 还原回手动配置dns方式"));
}

TEST_F(Windows7Test, NothingFoundKeepsTheSavedMap) {
  const std::map<std::string, NetInterfaceDNSInfo> earlier{{"9", {false, "10.0.0.9", ""}}};
  state::InterfaceDnsBackup.Update(
      std::make_shared<std::map<std::string, NetInterfaceDNSInfo>>(earlier));
  struct Case {
    std::string name;
    std::string interfaces;
    std::string dns;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no connected interface",
       "\r\n  1          50  4294967295  connected     Loopback Pseudo-Interface 1\r\n", kDhcpDns,
       "[ERRO] 没有查询到活动的网卡"},
      {"no DNS server", kInterfaces, "\r\n    Statically Configured DNS Servers:    None\r\n\r\n",
       "[ERRO] 没有查询到配置了dns的网卡"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    fakes_.process.SetOutput("netsh", {"interface", "ipv4", "show", "interfaces"},
                             {0, c.interfaces, "", false});
    SetDns("11", c.dns);
    Steering().BeforeStartDNS();
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    EXPECT_EQ(Backup(), earlier);
  }
  EXPECT_TRUE(Changes().empty());
}

TEST_F(Windows7Test, NetshFailuresAreLoggedAndTheTunnelGoesOn) {
  SetDns("11", kStaticDns);
  fakes_.process.SetFailure("netsh", MakeError("netsh missing", kNotFound));
  Steering().BeforeStartDNS();
  EXPECT_TRUE(
      log_.Contains("[ERRO] 【netsh interface ipv4 show interfaces】命令执行失败:netsh missing"));
}

TEST_F(Windows7Test, FailedChangeStopsAtItsInterfaceWhileRestoringGoesOn) {
  // The change fails at the first interface: later ones are left alone, nothing is flagged.
  fakes_.process.SetProgramOutput("netsh", {1, "The parameter is incorrect.\r\n", "", false});
  state::InterfaceDnsBackup.Update(std::make_shared<std::map<std::string, NetInterfaceDNSInfo>>(
      std::map<std::string, NetInterfaceDNSInfo>{{"11", {false, "10.0.0.1", "10.0.0.2"}},
                                                 {"12", {true, "", ""}}}));
  state::LocalDnsState.Update(static_cast<ConnectionState>(2));
  auto steering = Steering();
  steering.ModifyInterfaceDNSInfo();
  EXPECT_EQ(Lines(fakes_.process.CommandsFor("netsh")).size(), 1u);
  EXPECT_FALSE(state::InterfaceDnsModified.Value());
  EXPECT_TRUE(
      log_.Contains("[ERRO] 【netsh interface ip set dns 11 static 127.0.0.1 primary validate=no "
                    "】命令执行失败，错误信息：exit status 1"));
  // Restoring goes on through every failure.
  steering.RevertInterfaceDNSInfo();
  EXPECT_EQ(Lines(fakes_.process.CommandsFor("netsh")).size(), 4u);
  EXPECT_TRUE(log_.Contains("还原网卡地址失败：exit status 1"));
  EXPECT_TRUE(
      log_.Contains("[ERRO] 【netsh interface ipv4 set dnsservers 12 "
                    "dhcp】命令执行失败，无法还原网卡的dns地址，错误信息：exit status 1"));
  EXPECT_TRUE(Backup().empty());
}

TEST_F(Windows7Test, ResolverThatDidNotStartLeavesTheAdapterAlone) {
  SetDns("11", kDhcpDns);
  resolver_starts_ = false;
  auto steering = Steering();
  steering.BeforeStartDNS();
  steering.StartDNS();
  steering.StopDNS();
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(log_.Contains("[INFO] win7未修改dns配置，不执行还原操作。"));
  EXPECT_TRUE(log_.Contains("[INFO] local dns服务没有启动，不执行停止操作。"));
}

// The resolver may end on its own (state back to idle) while the adapter still points at it;
// the adapter must still get its own servers back.
TEST_F(Windows7Test, AdapterIsRestoredEvenWhenTheResolverEndedOnItsOwn) {
  SetDns("11", kDhcpDns);
  auto steering = Steering();
  steering.BeforeStartDNS();
  steering.StartDNS();
  state::LocalDnsState.Update(static_cast<ConnectionState>(1));
  steering.StopDNS();
  EXPECT_THAT(Changes(),
              ElementsAre("netsh interface ip set dns 11 static 127.0.0.1 primary validate=no",
                          "netsh interface ipv4 set dnsservers 11 dhcp"));
  // With nothing changed and no resolver running there is nothing to restore.
  testsupport::LogCapture log;
  steering.RevertInterfaceDNSInfo();
  EXPECT_TRUE(log.Contains("[INFO] 未修改dns，无需还原dns配置。"));
}

// ---- the Windows 7 path through the real process runner and the host's netsh stand-in ----

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;  // NOLINT(concurrency-mt-unsafe)
    ::setenv(name, value.c_str(), 1);                     // NOLINT(concurrency-mt-unsafe)
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv(name_);  // NOLINT(concurrency-mt-unsafe)
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Windows7StandInTest, TunnelRunThroughTheHostNetshStandIn) {
  const std::filesystem::path tools = BRIM_E2E_TOOLS_DIR;
  ASSERT_TRUE(std::filesystem::exists(tools / "netsh")) << tools;
  platform::testing::TempDir root;
  const std::filesystem::path netsh = std::filesystem::path(root.path()) / "netsh";
  WriteFile(netsh / "interfaces.txt",
            "\nIdx     Met         MTU          State                Name\n"
            "---  ----------  ----------  ------------  ---------------------------\n"
            "  1          50  4294967295  connected     Loopback Pseudo-Interface 1\n"
            " 14          20        1500  connected     Local Area Connection\n\n");
  const std::string settings =
      "name=Local Area Connection\nsource=static\ndhcp=\nstatic=198.51.100.7 198.51.100.8\n";
  WriteFile(netsh / "dns/14", settings);

  ScopedEnv tools_path("BRIM_TOOLS_PATH", std::filesystem::canonical(tools).string());
  ScopedEnv host_root("BRIM_HOST_ROOT", root.path());
  platform::fake::FakeHost fakes;
  platform::posix::PosixProcessRunner runner;
  platform::Host host = fakes.host();
  host.process = &runner;
  platform::ScopedHost scoped(host);
  ResetState();
  SetDomains({"intranet.example"});
  testsupport::LogCapture log;

  DnsSteeringDeps deps;
  deps.os_version = [] { return "7"; };
  deps.startup_local_dns = [] {
    state::LocalDnsState.Update(static_cast<ConnectionState>(2));
    return true;
  };
  deps.stop_local_dns = [] { state::LocalDnsState.Update(static_cast<ConnectionState>(1)); };
  HookClock clock;
  DnsSteering steering(host, clock, deps);

  steering.BeforeStartDNS();
  EXPECT_EQ(
      *state::InterfaceDnsBackup.Value(),
      (std::map<std::string, NetInterfaceDNSInfo>{{"14", {false, "198.51.100.7", "198.51.100.8"}}}))
      << log.Text();
  steering.StartDNS();
  EXPECT_NE(ReadFile(netsh / "dns/14").find("static=127.0.0.1\n"), std::string::npos);
  steering.StopDNS();
  EXPECT_EQ(ReadFile(netsh / "dns/14"), settings);
  EXPECT_EQ(ReadFile(netsh / "changes.log"),
            "interface ip set dns 14 static 127.0.0.1 primary validate=no\n"
            "interface ip set dns 14 static 198.51.100.7 primary validate=no\n"
            "interface ip add dns 14 198.51.100.8 index=2 validate=no\n");
  EXPECT_FALSE(log.Contains("[ERRO]")) << log.Text();
  ResetState();
}

}  // namespace
}  // namespace brim::tunnel
