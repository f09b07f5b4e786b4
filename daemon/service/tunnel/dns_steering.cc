#include "daemon/service/tunnel/dns_steering.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/lib/timing/timing.h"
#include "daemon/logger/logger.h"
#include "daemon/service/common/utils/utils.h"
#include "daemon/service/state/state.h"
#include "daemon/service/tunnel/netsh.h"
#include "platform/host.h"
#include "platform/strings.h"

namespace brim::tunnel {

namespace {

using constant::ConnectionState;

// Longest registry key name Windows accepts.
constexpr size_t kMaxKeyNameLength = 255;
// What RegDeleteKey answers for a key that still has sub-keys.
constexpr std::string_view kKeyHasSubKeys = "Access is denied.";
constexpr int kAccessDenied = 5;

// The system clock can be set while the process runs, so a difference of two readings may even be
// negative. Here the values only reach log lines.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Adds one backslash without looking for an existing one, so the base must not end in a backslash.
std::string Join(std::string_view base, std::string_view name) {
  std::string path(base);
  path.push_back('\\');
  path.append(name);
  return path;
}

// The plain key deletion: only a key without sub-keys goes.
Status DeleteLeafKey(platform::Registry& registry, const std::string& path) {
  auto key = registry.OpenKey(path);
  if (!key) return key.error();
  auto children = (*key)->SubKeyNames();
  (*key)->Close();
  if (!children) return children.error();
  // DeleteTree would take sub-keys along, so this test has to come before it. A single child is
  // enough to refuse.
  if (!children->empty()) return MakeError(std::string(kKeyHasSubKeys), kAccessDenied);
  return registry.DeleteTree(path);
}

// A failed netsh change: the runner's error, or the exit status it ended with.
std::optional<std::string> RunChange(platform::ProcessRunner& runner,
                                     const platform::Command& command) {
  auto output = runner.Run(command);
  if (!output) return output.message();
  if (output->timed_out) return std::string("timed out");
  if (output->exit_code != 0) return logger::Concat("exit status ", output->exit_code);
  return std::nullopt;
}

// A failed write is logged and the key's other values are still written.
void WriteRuleValue(platform::RegistryKey& key, const NrptValue& value) {
  const Status written = std::visit(
      [&](const auto& data) -> Status {
        using Data = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<Data, uint32_t>) {
          return key.SetDword(value.name, data);
        } else if constexpr (std::is_same_v<Data, std::string>) {
          return key.SetString(value.name, data);
        } else {
          return key.SetMultiString(value.name, data);
        }
      },
      value.data);
  if (!written) {
    logger::ErrorIn(logger::Subsystem::kDns, "添加nrpt注册表", value.failure_label,
                    " 错误:", written.message());
  }
}

bool HasAppDomains() {
  // Both tests below use this one pointer, so they look at the same map even when the state is
  // updated in between. Null and empty both mean no application names.
  const auto domains = state::AppDomains.Value();
  return domains != nullptr && !domains->empty();
}

}  // namespace

// --- pure rules ---

std::string NrptRuleName(std::string_view app_name) {
  // "*.example.com" becomes ".example.com" and "*." becomes ".", while "*" and "app.example.com"
  // stay as they are. A leading dot makes an NRPT rule match by suffix.
  if (app_name.size() >= 2 && app_name.starts_with("*.")) {
    return "." + std::string(app_name.substr(2));
  }
  return std::string(app_name);
}

bool IsUsableRuleName(std::string_view rule_name) {
  // The prefix takes 9 characters, so a rule name may have up to 246: 246 + 9 = 255 passes, 247 +
  // 9 = 256 does not.
  if (rule_name.empty() || rule_name.size() + kNrptKeyPrefix.size() > kMaxKeyNameLength) {
    return false;
  }
  for (char c : rule_name) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20.
    // The cast keeps non-ASCII names usable.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

NrptPreparation PlanNrptRules(const std::map<std::string, int>& app_domains) {
  NrptPreparation plan;
  for (const auto& [app_name, unused] : app_domains) {
    std::string rule_name = NrptRuleName(app_name);
    if (!IsUsableRuleName(rule_name)) {
      plan.unusable.push_back(app_name);
      continue;
    }
    NrptRulePlan rule{.rule_name = rule_name, .key_path = NrptRuleKeyPath(rule_name), .values = {}};
    rule.values = {
        {"Comment", std::string(), "Set comment Value"},
        {"ConfigOptions", uint32_t{8}, "Set ConfigOptions Value"},
        {"DisplayName", std::string(), "Set DisplayName Value"},
        {"IPSECCARestriction", std::string(), "Set IPSECCARestriction Value"},
        {"Name", std::vector<std::string>{std::move(rule_name)}, "Set Name Value"},
        {"Version", uint32_t{2}, "Set Version Value"},
    };
    plan.rules.push_back(std::move(rule));
  }
  return plan;
}

NrptValue NrptServerValue(const std::string& server) {
  return {"GenericDNSServers", server, "Set GenericDNSServers Value"};
}

// Does no checking of its own: a name has to pass IsUsableRuleName first, or a backslash in it
// would change which key the path reaches.
std::string NrptRuleKeyPath(std::string_view rule_name) {
  std::string name(kNrptKeyPrefix);
  name.append(rule_name);
  return Join(kDnsPolicyConfigKey, name);
}

bool IsOurRuleKey(std::string_view key_name) {
  // Registry key names are compared without regard to case: BRIM_NRPTx is ours too.
  return platform::StartsWithIgnoreCase(key_name, kNrptKeyPrefix);
}

std::string FormatInterfaceDnsMap(const std::map<std::string, model::NetInterfaceDNSInfo>& map) {
  std::string text = "map[";
  bool first = true;
  // The map orders its indexes as text, so "11" is printed before "7". An empty map gives "map[]".
  for (const auto& [index, info] : map) {
    if (!first) text.push_back(' ');
    first = false;
    text +=
        logger::Concat(index, ":{DHCP:", info.DHCP, " DNS1:", info.DNS1, " DNS2:", info.DNS2, "}");
  }
  text.push_back(']');
  return text;
}

// --- the steering ---

DnsSteering::DnsSteering(const platform::Host& host, timing::Clock& clock, DnsSteeringDeps deps)
    : host_(host), clock_(clock), deps_(std::move(deps)) {
  if (!deps_.os_version) deps_.os_version = [] { return machineid::GetOSVersion(); };
  if (!deps_.startup_local_dns) deps_.startup_local_dns = [] { return false; };
  if (!deps_.stop_local_dns) deps_.stop_local_dns = [] {};
  if (!deps_.now_ms) deps_.now_ms = WallClockMs;
}

// Asked afresh on each call. The answer must stay the same from start to stop, or the stop would
// undo the wrong kind of change.
bool DnsSteering::isWindows7() const { return deps_.os_version() == "7"; }

void DnsSteering::BeforeStartDNS() {
  if (!HasAppDomains()) return;
  if (isWindows7()) {
    logger::Info("win7、mac系统上有可以访问4层域名类型应用，记录当前机器的dns信息。");
    RecordSystemDNS();
    return;
  }
  logger::Info("win8、10、11系统上有可以访问4层域名类型应用，做添加nrpt规则前的准备工作。");
  // Step 1 does the slow part early: deleting, waiting for the script and creating keys. StartDNS
  // then only has to write the server into keys that are already open.
  AddDNSRule(1);
}

void DnsSteering::StartDNS() {
  if (!HasAppDomains()) {
    logger::Info("没有可以访问的4层域名类型应用，不修改dns配置。");
    return;
  }
  if (isWindows7()) {
    logger::Info("mac系统或win7系统上有可以访问4层域名类型应用，启动local dns服务。");
    if (deps_.startup_local_dns()) {
      logger::Info(
          "windows 7系统local dns服务启动成功，有可以访问4层域名类型应用，netsh方式进行dns配置修改"
          "。");
      ModifyInterfaceDNSInfo();
    }
    return;
  }
  logger::Info("win8、10、11系统上有可以访问4层域名类型应用，添加nrpt规则。");
  AddDNSRule(2);
}

void DnsSteering::StopDNS() {
  // AppDomains is not consulted on the way down, so earlier changes are undone even when the list
  // has become empty since the start.
  if (isWindows7()) {
    if (state::InterfaceDnsModified.Value()) {
      logger::Info("windows 7 netsh方式还原dns配置。");
      RevertInterfaceDNSInfo();
    } else {
      logger::Info("win7未修改dns配置，不执行还原操作。");
    }
    // Stopping the resolver comes after the restore, so the adapter does not point at a resolver
    // that has already gone.
    if (state::LocalDnsState.Value() == static_cast<ConnectionState>(2)) {
      deps_.stop_local_dns();
    } else {
      logger::Info("local dns服务没有启动，不执行停止操作。");
    }
    return;
  }
  logger::Info("关闭隧道，删除nrpt规则。");
  RemoveDNSRule();
}

void DnsSteering::AddDNSRule(int step) {
  auto& registry = *host_.registry;
  if (step == 1) {
    const int64_t start = deps_.now_ms();
    logger::Info("准备添加nrpt规则，时间戳为:", start);
    RemoveDNSRule();
    // A clean-up script still deleting "brim_nrpt*" keys would take the new rules with it.
    waitForCleanScript();

    auto keys = std::make_shared<std::vector<std::shared_ptr<platform::RegistryKey>>>();
    const auto domains = state::AppDomains.Value();
    const NrptPreparation plan = PlanNrptRules(domains ? *domains : std::map<std::string, int>{});
    for (const std::string& app_name : plan.unusable) {
      logger::ErrorIn(logger::Subsystem::kDns,
                      "nrpt: application name unusable as a rule key, skipped: ",
                      logger::EscapeOutside(app_name.substr(0, 300)));
    }
    for (const NrptRulePlan& rule : plan.rules) {
      auto created = registry.CreateKey(rule.key_path);
      if (!created) {
        logger::ErrorIn(logger::Subsystem::kDns,
                        "添加nrpt注册表Create Key 错误:", created.message());
        continue;
      }
      std::shared_ptr<platform::RegistryKey> key = std::move(*created);
      for (const NrptValue& value : rule.values) WriteRuleValue(*key, value);
      keys->push_back(std::move(key));
    }
    state::NrptRuleKeys.Update(std::move(keys));
    const int64_t end = deps_.now_ms();
    logger::Info("准备添加nrpt规则完毕，时间戳为: ", end, "，共耗时", end - start, "毫秒");
    return;
  }
  if (step == 2) {
    const int64_t start = deps_.now_ms();
    logger::Info("添加nrpt规则，时间戳为:", start);
    const auto keys = state::NrptRuleKeys.Value();
    if (keys != nullptr) {
      const NrptValue server = NrptServerValue(state::VpnServerIp.Value());
      for (const auto& key : *keys) WriteRuleValue(*key, server);
      for (const auto& key : *keys) key->Close();
    }
    state::NrptRuleKeys.Update(
        std::make_shared<const std::vector<std::shared_ptr<platform::RegistryKey>>>());
    const int64_t end = deps_.now_ms();
    logger::Info("添加nrpt规则完毕，时间戳为: ", end, "，共耗时", end - start, "毫秒");
  }
}

void DnsSteering::RemoveDNSRule() {
  auto& registry = *host_.registry;
  const int64_t start = deps_.now_ms();
  logger::Info("开始删除nrpt规则，时间戳为:", start);

  std::string open_error;
  bool failed = false;
  auto opened = registry.OpenKey(std::string(kDnsPolicyConfigKey));
  std::unique_ptr<platform::RegistryKey> key;
  if (!opened) {
    logger::ErrorIn(logger::Subsystem::kDns, "打开nrpt注册表失败：", opened.message());
    if (opened.error().code == kNotFound) {
      logger::ErrorIn(logger::Subsystem::kDns, "系统中没有DnsPolicyConfig注册表项，不用删除。");
      return;
    }
    open_error = opened.message();
    failed = true;
  } else {
    key = std::move(*opened);
    auto names = key->SubKeyNames();
    if (!names) {
      logger::ErrorIn(logger::Subsystem::kDns, "打开DnsPolicyConfig注册表的子项失败：",
                      names.message());
      failed = true;
    } else if (names->empty()) {
      logger::Info("注册表nrpt policy为空，不用删除。");
      key->Close();
      return;
    } else {
      for (const auto& name : *names) {
        if (!IsOurRuleKey(name)) continue;
        auto deleted = registry.DeleteTree(Join(kDnsPolicyConfigKey, name));
        // Gone already (another task removed it meanwhile) is what we wanted.
        if (!deleted && deleted.error().code != kNotFound) {
          logger::ErrorIn(logger::Subsystem::kDns, "删除key【", logger::EscapeOutside(name),
                          "】失败：", deleted.message());
          failed = true;
        }
      }
      if (!failed) logger::Info("registry注册表操作库删除成功");
    }
  }

  if (failed) {
    logger::ErrorIn(logger::Subsystem::kDns,
                    "registry注册表操作库删除失败,使用powerShell脚本删除:", open_error);
    startCleanScript();
  }
  const int64_t end = deps_.now_ms();
  logger::Info("删除nrpt规则完毕，时间戳为: ", end, "，共耗时", end - start, "毫秒");
  if (key) key->Close();
}

void DnsSteering::startCleanScript() {
  const std::string script = utils::JoinPath(host_.system->TempDir(), kCleanNrptScriptName);
  platform::Command command;
  command.program = "cmd";
  command.args = {"/C", script};
  auto pid = host_.process->StartDetached(command);
  if (!pid) {
    logger::ErrorIn(logger::Subsystem::kDns,
                    "dns:RemoveDNSRule() >> powerShell脚本删除nrpt规则失败:", script);
    return;
  }
  {
    std::lock_guard lock(script_mutex_);
    script_pid_ = *pid;
  }
  logger::Info("powerShell脚本删除nrpt规则成功。");
}

void DnsSteering::waitForCleanScript() {
  int pid = 0;
  {
    std::lock_guard lock(script_mutex_);
    pid = script_pid_;
  }
  if (pid == 0) return;
  auto* runner = host_.process;
  const int64_t polls = std::max<int64_t>(1, deps_.script_wait / deps_.script_poll);
  for (int64_t i = 0; i <= polls; ++i) {
    auto alive = runner->IsAlive(pid);
    if (!alive || !*alive) {
      std::lock_guard lock(script_mutex_);
      if (script_pid_ == pid) script_pid_ = 0;
      return;
    }
    if (i < polls) (void)clock_.Sleep(deps_.script_poll, std::stop_token());
  }
  logger::Warn("nrpt: clean-up script ", pid, " still running after ", deps_.script_wait.count(),
               " ms, preparing the rules all the same");
}

void DnsSteering::CheckNrptRegistry() {
  if (isWindows7()) return;
  auto& registry = *host_.registry;
  const std::string path(kDnsClientPolicyKey);
  auto key = registry.OpenKey(path);
  if (!key) {
    if (key.error().code == kNotFound) {
      logger::Info("系统中没有【", path, "】注册表项，不用删除。");
    } else {
      logger::ErrorIn(logger::Subsystem::kDns, "打开", path, "失败：", key.message());
    }
    return;
  }
  if (auto s = DeleteLeafKey(registry, Join(path, "DnsPolicyConfig")); !s) {
    logger::ErrorIn(logger::Subsystem::kDns,
                    "win8、10、11系统上删除【DnsPolicyConfig】注册表失败：", s.message());
    (*key)->Close();
    return;
  }
  (*key)->Close();
  if (auto s = DeleteLeafKey(registry, path); !s) {
    logger::ErrorIn(logger::Subsystem::kDns, "win8、10、11系统上删除【", path, "】注册表失败：",
                    s.message());
    return;
  }
  logger::Info("win8、10、11系统上删除【", path, "\\DnsPolicyConfig】注册表成功。");
}

// --- Windows 7 ---

void DnsSteering::RecordSystemDNS() const {
  const auto indexes = getInterfaceIndex();
  if (indexes.empty()) {
    logger::ErrorIn(logger::Subsystem::kDns, "没有查询到活动的网卡");
    return;
  }
  std::map<std::string, model::NetInterfaceDNSInfo> found;
  for (const auto& index : indexes) {
    if (auto info = getInterfaceDNSInfo(index)) found[index] = *info;
  }
  if (found.empty()) {
    logger::ErrorIn(logger::Subsystem::kDns, "没有查询到配置了dns的网卡");
    return;
  }
  if (found.size() > 1) logger::Info("查询到了多个网卡信息:", FormatInterfaceDnsMap(found));
  state::InterfaceDnsBackup.Update(
      std::make_shared<const std::map<std::string, model::NetInterfaceDNSInfo>>(std::move(found)));
}

std::vector<std::string> DnsSteering::getInterfaceIndex() const {
  auto* runner = host_.process;
  auto output = runner->Run(ShowInterfacesCommand());
  if (!output) {
    logger::ErrorIn(logger::Subsystem::kDns,
                    "【netsh interface ipv4 show interfaces】命令执行失败:", output.message());
    return {};
  }
  const auto listing = ParseInterfaceListing(output->out, runner->OutputEncoding());
  for (const auto& problem : listing.problems) {
    if (problem.kind == NetshLineProblem::Kind::kUndecodable) {
      logger::ErrorIn(
          logger::Subsystem::kDns,
          "【netsh interface ipv4 show interfaces】命令执行结果解码错误:", problem.text);
    } else {
      logger::ErrorIn(
          logger::Subsystem::kDns,
          "【netsh interface ipv4 show interfaces】命令执行结果中的网卡信息不正确:", problem.text);
    }
  }
  if (!listing.index) {
    logger::ErrorIn(logger::Subsystem::kDns,
                    "【netsh interface ipv4 show interfaces】命令执行结果中没有得到启动的网卡：\n",
                    listing.lines);
    return {};
  }
  return {*listing.index};
}

std::optional<model::NetInterfaceDNSInfo> DnsSteering::getInterfaceDNSInfo(
    const std::string& index) const {
  const std::string step = "【netsh interface ip show dns " + index + "】";
  auto* runner = host_.process;
  auto output = runner->Run(ShowDnsCommand(index));
  if (!output) {
    logger::ErrorIn(logger::Subsystem::kDns, step, "命令执行失败：", output.message());
    return std::nullopt;
  }
  const auto listing = ParseDnsListing(output->out, runner->OutputEncoding());
  for (const auto& error : listing.undecodable)
    logger::ErrorIn(logger::Subsystem::kDns, step, "命令执行结果解码错误：", error);
  if (!listing.info) {
    logger::Warn(step, "命令执行结果没有匹配到dns服务器ip：", listing.text);
    return std::nullopt;
  }
  if (listing.addresses.size() > 2) {
    logger::ErrorIn(logger::Subsystem::kDns, step, "命令执行结果匹配到dns服务器ip大于2个：",
                    listing.text);
  }
  if (listing.info->DHCP) {
    logger::Info(step, "命令执行结果为DHCP方式设置dns地址:", listing.text);
  } else {
    logger::Info(step, "命令执行结果为手动设置dns地址:", listing.text);
  }
  return listing.info;
}

void DnsSteering::ModifyInterfaceDNSInfo() const {
  if (state::LocalDnsState.Value() != static_cast<ConnectionState>(2)) {
    logger::Info("本地dns服务未启动或修改dns配置失败，不修改dns配置。");
    return;
  }
  const auto backup = state::InterfaceDnsBackup.Value();
  if (backup == nullptr) return;
  for (const auto& [index, info] : *backup) {
    if (auto error = RunChange(*host_.process, SetLoopbackDnsCommand(index))) {
      logger::ErrorIn(logger::Subsystem::kDns, "【netsh interface ip set dns ", index,
                      " static 127.0.0.1 primary validate=no 】命令执行失败，错误信息：", *error);
      return;
    }
    state::InterfaceDnsModified.Update(true);
    logger::Info("netsh方式修改网卡dns配置成功。");
  }
}

void DnsSteering::RevertInterfaceDNSInfo() const {
  logger::Info("隧道断开，还原dns配置。");
  const bool was_modified = state::InterfaceDnsModified.Value();
  state::InterfaceDnsModified.Update(false);
  // An adapter left pointing at 127.0.0.1 after the resolver ended on its own would lose DNS,
  // so the flag counts as much as the resolver's state.
  if (!was_modified && state::LocalDnsState.Value() != static_cast<ConnectionState>(2)) {
    logger::Info("未修改dns，无需还原dns配置。");
    return;
  }
  const auto backup = state::InterfaceDnsBackup.Value();
  for (const auto& [index, info] :
       backup ? *backup : std::map<std::string, model::NetInterfaceDNSInfo>{}) {
    if (info.DHCP) {
      logger::Info("还原回dhcp自动配置dns方式");
      if (auto error = RunChange(*host_.process, RestoreDhcpDnsCommand(index))) {
        logger::ErrorIn(logger::Subsystem::kDns, "【netsh interface ipv4 set dnsservers ", index,
                        " dhcp】命令执行失败，无法还原网卡的dns地址，错误信息：", *error);
      }
      continue;
    }
    logger::Info("还原回手动配置dns方式");
    if (!info.DNS1.empty()) {
      if (auto error = RunChange(*host_.process, RestorePrimaryDnsCommand(index, info.DNS1))) {
        logger::ErrorIn(logger::Subsystem::kDns, "【netsh interface ip set dns ", index, " static ",
                        info.DNS1, " primary validate=no 】命令执行失败，还原网卡地址失败：",
                        *error);
      }
    }
    if (!info.DNS2.empty()) {
      if (auto error = RunChange(*host_.process, RestoreSecondaryDnsCommand(index, info.DNS2))) {
        logger::ErrorIn(logger::Subsystem::kDns, "【netsh interface ip add dns ", index, " ",
                        info.DNS2, " index=2 validate=no】命令执行失败，还原网卡地址失败：",
                        *error);
      }
    }
  }
  state::InterfaceDnsBackup.Update(
      std::make_shared<const std::map<std::string, model::NetInterfaceDNSInfo>>());
}

Result<std::vector<NrptRuleStatus>> ListOurRules() {
  std::vector<NrptRuleStatus> rules;
  auto* registry = platform::Current().registry;
  if (registry == nullptr) return MakeError("no registry");
  auto policy = registry->OpenKey(std::string(kDnsPolicyConfigKey));
  if (!policy) return rules;  // no rules at all
  auto children = (*policy)->SubKeyNames();
  // Unlike a failed open, which gives an empty list, a failed listing is returned as an error.
  if (!children) return children.error();
  for (const auto& name : *children) {
    if (!IsOurRuleKey(name)) continue;
    NrptRuleStatus rule;
    rule.key = name;
    // A rule whose key cannot be opened, for example because it was removed since the listing,
    // still appears with its key name and empty values.
    if (auto key = registry->OpenKey(Join(kDnsPolicyConfigKey, name))) {
      if (auto value = (*key)->GetValue("Name")) rule.names = value->strings;
      if (auto value = (*key)->GetValue("GenericDNSServers")) rule.servers = value->text;
      (*key)->Close();
    }
    rules.push_back(std::move(rule));
  }
  (*policy)->Close();
  return rules;
}

}  // namespace brim::tunnel
