/*
 * Turns facts the caller has already gathered into findings, each with a verdict, a reason and a
 * remedy. The deciding functions do no network, registry or file access and take the current time
 * as an argument, so equal facts give equal findings. Where several problems can show at once,
 * they are collected and the worst one sets the verdict and the remedy. Small parsers prepare some
 * of those facts from netstat text, DNS replies and a tab-separated request page. The finished
 * checks are then rendered as text or JSON and reduced to an exit code.
 */
#include "tools/brimctl/doctor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

namespace brim::ctl::doctor {
namespace {

constexpr std::time_t kDay = std::time_t{24} * 60 * 60;
// A reason names at most this many rules or routes; the rest are counted.
constexpr size_t kMaxListed = 5;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F would be in a signed char.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Registry names and server texts come from whoever wrote the key: no control character of
// theirs reaches the terminal.
std::string Printable(std::string text) {
  // Newlines and tabs are replaced as well, so one text stays on one line; bytes from 0x80 up
  // pass, which leaves UTF-8 intact.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// A name from the registry, shown up to this many bytes: a rule can carry any length.
constexpr size_t kMaxShown = 120;

std::string Shown(std::string name) {
  if (name.size() > kMaxShown) {
    // If a three-byte character starts at byte 119, byte 120 is a continuation byte, so the cut
    // moves back to 119 and the whole character is dropped.
    size_t cut = kMaxShown;
    // Back to the start of a UTF-8 sequence, so the cut never splits a character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    // The count is that of the full name, because the right-hand side is evaluated before name is
    // replaced.
    name = name.substr(0, cut) + "... (" + std::to_string(name.size()) + " bytes)";
  }
  return Printable(std::move(name));
}

// Gives the UTC calendar date as YYYY-MM-DD. floor rounds down to the start of the day, also for
// times before 1970.
std::string Date(std::time_t when) {
  const auto days =
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::from_time_t(when));
  const std::chrono::year_month_day ymd{days};
  char text[16];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// The two states count alike as up; anything else, an empty state included, counts as not up.
bool TunnelUp(const std::string& state) { return state == "Connected" || state == "Reconnected"; }

// Seven items give the first five and then "and 2 more", set off by the same separator; an empty
// list gives an empty string.
std::string Joined(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string out;
  for (size_t i = 0; i < items.size() && i < kMaxListed; ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  if (items.size() > kMaxListed) {
    out += separator + std::string("and ") + std::to_string(items.size() - kMaxListed) + " more";
  }
  return out;
}

// Each name is shortened and masked on its own before joining, so one very long name cannot crowd
// out the others.
std::string RuleText(const NrptRule& rule) {
  std::vector<std::string> names;
  names.reserve(rule.names.size());
  for (const auto& name : rule.names) names.push_back(Shown(name));
  return Shown(rule.key) + " (" + (names.empty() ? "no names" : Joined(names)) + " -> " +
         (rule.servers.empty() ? "no server" : Shown(rule.servers)) + ")";
}

std::string WithoutLeadingDot(const std::string& name) {
  return !name.empty() && name.front() == '.' ? name.substr(1) : name;
}

// Whether `foreign` claims names of `ours`: it is the same namespace or one inside it, so
// Windows, which takes the most specific rule, gives those names to it.
bool Takes(const std::string& foreign, const std::string& ours) {
  // The arguments to RuleCovers are swapped on purpose: our name plays the rule and the foreign
  // namespace plays the host. With ours ".corp.example", a foreign "db.corp.example" takes names,
  // while a foreign ".example" does not, being wider and therefore less specific.
  if (foreign == "." || foreign.empty()) return false;  // the catch-all check tells of those
  if (Lower(foreign) == Lower(ours)) return true;
  return RuleCovers(ours, WithoutLeadingDot(foreign));
}

// Collects the problems of one check. The verdict only rises, and the remedy stays with the first
// reason that reached the highest verdict: a warning A followed by failures B and C ends as a
// failure with B's remedy. This relies on the enumerators being ordered from pass up to fail.
struct Worst {
  Finding finding;
  std::vector<std::string> reasons;
  void Add(Verdict verdict, std::string reason, const std::string& remedy) {
    // The remedy of the first of the worst findings.
    if (reasons.empty() || verdict > finding.verdict) finding.remedy = remedy;
    // Must come after the comparison above; raised earlier, the verdict would equal the new one
    // and the remedy of a worse finding would be lost.
    finding.verdict = std::max(finding.verdict, verdict);
    reasons.push_back(std::move(reason));
  }
  // Callers test reasons first and build their own passing finding, as an empty collection would
  // give an empty reason here. Reasons beyond the fifth are only counted.
  Finding Done() {
    finding.reason = Joined(reasons, "; ");
    return finding;
  }
};

int PrefixLength(uint32_t mask) {
  int bits = 0;
  while ((mask & 0x80000000U) != 0) {
    ++bits;
    mask <<= 1U;
  }
  return bits;
}

std::string Cidr(const RouteEntry& route, uint32_t mask) {
  return route.destination + "/" + std::to_string(PrefixLength(mask));
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
      return "PASS";
    case Verdict::kWarn:
      return "WARN";
    case Verdict::kFail:
      return "FAIL";
  }
  // Reached only by a value outside the enumerators, which is then shown as a failure and not as a
  // pass.
  return "FAIL";
}

std::string RenderText(const std::vector<Check>& checks) {
  std::string out;
  for (const auto& check : checks) {
    // Masking happens here again because some reasons carry error texts that the deciding
    // functions pass on as they got them.
    out += std::string(VerdictName(check.finding.verdict)) + "  " + check.name + ": " +
           Printable(check.finding.reason) + "\n";
    // The remedy of a passing check is not printed, even if one was set.
    if (check.finding.verdict != Verdict::kPass && !check.finding.remedy.empty()) {
      out += "    \u2192 " + Printable(check.finding.remedy) + "\n";
    }
  }
  return out;
}

// Passing checks keep their remedy field, so each entry has the same four keys. The error, hint
// and code fields appear only if a check failed; warnings alone leave them out.
nlohmann::json RenderJson(const std::vector<Check>& checks) {
  nlohmann::json out;
  // Set up front so that an empty list of checks is written as [] and the key always exists.
  out["checks"] = nlohmann::json::array();
  size_t failed = 0;
  for (const auto& check : checks) {
    out["checks"].push_back({{"name", check.name},
                             {"verdict", VerdictName(check.finding.verdict)},
                             {"reason", check.finding.reason},
                             {"remedy", check.finding.remedy}});
    if (check.finding.verdict == Verdict::kFail) ++failed;
  }
  if (failed > 0) {
    out["error"] = std::to_string(failed) + (failed == 1 ? " check failed" : " checks failed");
    out["hint"] = "each failed check names what to do";
    out["code"] = ExitCode(checks);
  }
  return out;
}

// Only failures count: a run with nothing worse than warnings gives 0, as does an empty list.
int ExitCode(const std::vector<Check>& checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const Check& c) { return c.finding.verdict == Verdict::kFail; })
             ? 1
             : 0;
}

// The control API is judged first because its silence is the graver problem; if the diagnostics
// listener is silent too, only the API is reported.
Finding DecideService(const ServiceFacts& facts) {
  if (!facts.api_error.empty()) {
    return {Verdict::kFail, "the control API did not answer: " + facts.api_error,
            "start brimcore (or check --addr and the certificates); the checks that need the "
            "service's view are left unknown"};
  }
  if (!facts.diag_error.empty()) {
    return {Verdict::kWarn, "the diagnostics listener did not answer: " + facts.diag_error,
            "check --diag (BRIMCTL_DIAG) against the service's BRIM_DIAG_PORT; the rule, resolver "
            "and channel checks lack the service's view without it"};
  }
  return {Verdict::kPass, "brimcore " + (facts.version.empty() ? "?" : facts.version) + " answers",
          ""};
}

// Goes through the files in a fixed order of tests, each one needing the one before: the dates
// mean something only once the file was read and parsed. All files are visited, so one bad
// certificate does not hide another.
Finding DecideCertificates(const std::vector<CertificateFacts>& files, std::time_t now,
                           int warn_days) {
  Worst worst;
  std::optional<std::time_t> first_expiry;
  const std::string renew =
      "renew it from the control API's CA (scripts/dev-pki.sh makes a development set) and "
      "restart the side that uses it";
  for (const auto& file : files) {
    const std::string what = file.role + " " + file.path;
    if (!file.readable) {
      worst.Add(Verdict::kFail, what + " cannot be read",
                "check the path and its permissions (--ca, --cert, BRIM_CERT_DIR)");
      continue;
    }
    if (!file.parsed) {
      worst.Add(Verdict::kFail, what + " holds no PEM certificate",
                "put the PEM certificate there (-----BEGIN CERTIFICATE-----)");
      continue;
    }
    // A certificate whose last second is now still passes this test and is caught by the warning
    // below when warn_days is positive.
    if (file.not_after < now) {
      worst.Add(Verdict::kFail, what + " expired on " + Date(file.not_after), renew);
      continue;
    }
    if (file.not_before > now) {
      worst.Add(Verdict::kFail, what + " is not valid before " + Date(file.not_before),
                "check this machine's clock, or issue the certificate again");
      continue;
    }
    // Not negative here, since expired files have been skipped. The division by kDay rounds down:
    // 36 hours left are reported as 1 day.
    const std::time_t left = file.not_after - now;
    if (left < static_cast<std::time_t>(warn_days) * kDay) {
      worst.Add(Verdict::kWarn,
                what + " expires in " + std::to_string(left / kDay) + " days (" +
                    Date(file.not_after) + ")",
                renew);
    }
    // Files that only earned a warning get here too, but the date is shown only when there was no
    // finding.
    if (!first_expiry || file.not_after < *first_expiry) first_expiry = file.not_after;
  }
  if (!worst.reasons.empty()) return worst.Done();
  // With no reasons collected, a missing date can only mean an empty list, because each skipped
  // file leaves a reason behind.
  if (!first_expiry) return {Verdict::kWarn, "no certificate file to check", "pass --ca/--cert"};
  return {Verdict::kPass,
          std::to_string(files.size()) + " certificate files valid; the first expires on " +
              Date(*first_expiry) + " (in " + std::to_string((*first_expiry - now) / kDay) +
              " days)",
          ""};
}

// A rule name with a leading dot covers its base and everything below it; without the dot it
// covers that one name. So ".corp.example" covers "corp.example" and "db.corp.example" but not
// "xcorp.example". Case is ignored, and one trailing dot on the host is dropped.
bool RuleCovers(const std::string& rule_name, const std::string& name) {
  if (rule_name == ".") return true;
  std::string host = Lower(name);
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string rule = Lower(rule_name);
  if (rule.empty()) return false;
  if (rule.front() != '.') return host == rule;
  const std::string base = rule.substr(1);
  // The compared suffix includes the dot, which keeps "xcorp.example" out. The size test comes
  // first so that the subtraction cannot wrap.
  return host == base || (host.size() > rule.size() &&
                          host.compare(host.size() - rule.size(), rule.size(), rule) == 0);
}

// The key's prefix marks the service's rules, whatever its case. A group-policy rule is never
// counted as ours, even with such a key.
bool IsOurs(const NrptRule& rule) {
  return !rule.group_policy && Lower(rule.key).rfind("brim_nrpt", 0) == 0;
}

// Lists the policy's rules and, for the reason, the names of ours they take. Any policy rule is
// enough for a finding, whether or not its names meet ours.
Finding DecideGroupPolicyRules(const NrptFacts& facts) {
  std::vector<std::string> policy;
  std::vector<std::string> taken;
  for (const auto& rule : facts.rules) {
    if (!rule.group_policy) continue;
    policy.push_back(RuleText(rule));
    for (const auto& ours : facts.rules) {
      if (!IsOurs(ours)) continue;
      for (const auto& our_name : ours.names) {
        for (const auto& name : rule.names) {
          // The catch-all is tested here as well because Takes leaves it out.
          if (Takes(name, our_name) || name == ".") taken.push_back(Printable(our_name));
        }
      }
    }
  }
  // A read error matters only if no policy rule was found; rules that were read are judged in
  // spite of it.
  if (!facts.registry_error.empty() && policy.empty()) {
    return {Verdict::kWarn, "cannot read the group-policy rules: " + facts.registry_error,
            "run brimctl doctor as an administrator"};
  }
  if (policy.empty()) return {Verdict::kPass, "no group-policy NRPT rules", ""};
  // unique drops only neighbouring duplicates, so the list is sorted first; one name may be taken
  // by several policy rules.
  std::sort(taken.begin(), taken.end());
  taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
  const std::string count = std::to_string(policy.size());
  std::string reason = "group policy sets " + count + " NRPT rule" +
                       (policy.size() == 1 ? "" : "s") + ": " + Joined(policy, "; ");
  const std::string remedy =
      "have the domain's administrator remove these rules from the policy "
      "(HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig) or add the "
      "application names to it, then run gpupdate /force";
  // On Windows 7 the service steers names with its own resolver and not with local rules, so this
  // remains a warning there.
  if (facts.os_version == "7") {
    return {Verdict::kWarn, reason + "; names under them bypass the local resolver", remedy};
  }
  reason += "; while any exists Windows ignores every local rule, the service's included";
  if (!taken.empty()) reason += " (the service's " + Joined(taken) + ")";
  return {Verdict::kFail, reason, remedy};
}

// Judges the service's own rules against the state of the tunnel, then the other local rules
// against the names of ours. Group-policy rules are skipped here, as they have a check of their
// own.
Finding DecideLocalRules(const NrptFacts& facts) {
  if (!facts.registry_error.empty()) {
    return {Verdict::kWarn, "cannot read the NRPT rules: " + facts.registry_error,
            "run brimctl doctor as an administrator"};
  }
  // These point into facts.rules and stay valid because the facts are not changed during the call.
  std::vector<const NrptRule*> ours;
  std::vector<const NrptRule*> foreign;
  for (const auto& rule : facts.rules) {
    if (rule.group_policy) continue;
    (IsOurs(rule) ? ours : foreign).push_back(&rule);
  }
  const bool up = TunnelUp(facts.tunnel_state);
  // While the tunnel is being opened, a rule without a server is a normal step in between, so this
  // state is kept apart from both up and down.
  const bool starting = facts.tunnel_state == "Connecting" || facts.tunnel_state == "Reconnecting";
  const std::string tunnel_dns = facts.vpn_server_ip.empty()
                                     ? "the tunnel has none"
                                     : "the tunnel's is " + facts.vpn_server_ip;
  const std::string clean =
      "brimctl tunnel down (the service removes its rules), or restart brimcore; with the service "
      "stopped, its clean-up task removes the keys named brim_nrpt*";
  Worst worst;
  // One warning covers all of the service's rules on Windows 7; the loop below stops at once
  // there, so they are not judged a second time.
  if (facts.os_version == "7" && !ours.empty()) {
    worst.Add(Verdict::kWarn,
              std::to_string(ours.size()) +
                  " rules of the service on Windows 7, where it steers names with its resolver",
              clean);
  }
  for (const auto* rule : ours) {
    if (facts.os_version == "7") break;
    // Without a server the tunnel decides: up is a failure, starting is fine, anything else is a
    // leftover and a warning.
    if (rule->servers.empty()) {
      if (up) {
        worst.Add(Verdict::kFail,
                  "rule " + RuleText(*rule) + " has no server though the tunnel is up",
                  "brimctl tunnel down, then brimctl tunnel up");
      } else if (!starting) {
        worst.Add(Verdict::kWarn,
                  "rule " + RuleText(*rule) + " was prepared and never finished (the tunnel is " +
                      facts.tunnel_state + ")",
                  clean);
      }
      continue;
    }
    if (rule->servers != facts.vpn_server_ip || (!up && !starting)) {
      worst.Add(Verdict::kFail,
                "stale rule " + RuleText(*rule) + ": its server is not the tunnel's DNS server (" +
                    tunnel_dns +
                    (up || starting ? "" : ", and the tunnel is " + facts.tunnel_state) + ")",
                clean);
    }
  }
  for (const auto* rule : foreign) {
    std::vector<std::string> taken;
    for (const auto* own : ours) {
      for (const auto& own_name : own->names) {
        for (const auto& name : rule->names) {
          if (Takes(name, own_name)) taken.push_back(Printable(own_name));
        }
      }
    }
    // A foreign rule that takes none of our names is no concern of this check, whatever server it
    // uses.
    if (taken.empty()) continue;
    worst.Add(Verdict::kFail,
              "foreign rule " + RuleText(*rule) + " takes the service's " + Joined(taken),
              "remove or narrow that rule (Remove-DnsClientNrptRule), or leave the application "
              "names out of it");
  }
  if (!worst.reasons.empty()) return worst.Done();
  if (ours.empty()) {
    return {Verdict::kPass,
            up ? "the tunnel is up and the service has no rules (the gateway published no "
                 "application names)"
               : "no rules of the service (the tunnel is " + facts.tunnel_state + ")",
            ""};
  }
  // Each rule has passed the loop above by now, so with the tunnel up they all name its DNS
  // server; otherwise the tunnel is still starting.
  return {Verdict::kPass,
          std::to_string(ours.size()) + " rule" + (ours.size() == 1 ? "" : "s") +
              " of the service" +
              (up ? ", all to the tunnel's DNS server " + facts.vpn_server_ip : ", being prepared"),
          ""};
}

// The tests run from the outside in: is the tunnel up, is its server known, was it asked, did it
// answer. Each later field is meaningful only once the earlier tests have passed.
Finding DecideTunnelDns(const TunnelDnsFacts& facts) {
  if (!TunnelUp(facts.tunnel_state)) {
    return {Verdict::kPass, "not checked: the tunnel is " + facts.tunnel_state, ""};
  }
  if (facts.vpn_server_ip.empty()) {
    return {Verdict::kFail, "the tunnel is up, but the service knows no DNS server for it",
            "brimctl tunnel down, then brimctl tunnel up; brimctl logs shows what the tunnel "
            "reported"};
  }
  if (!facts.probe.attempted) {
    return {Verdict::kWarn, "the tunnel's DNS server " + facts.vpn_server_ip + " was not asked",
            "run brimctl doctor again"};
  }
  const std::string asked = facts.vpn_server_ip + " (asked for " + facts.probe.name + ")";
  // Any reply passes, whatever its code: even code 3, no such name, proves that the server can be
  // reached through the tunnel.
  if (facts.probe.answered) {
    return {
        Verdict::kPass,
        "the tunnel's DNS server " + asked + " answered, code " + std::to_string(facts.probe.rcode),
        ""};
  }
  return {Verdict::kFail,
          "the tunnel's DNS server " + asked + " did not answer: " + facts.probe.error,
          "check that the tunnel carries traffic (brimctl net stats), then the gateway's "
          "resolver"};
}

// Looks at each rule that lists ".", from group policy or not, and judges it by its server: none,
// the tunnel's, a former one of the service's, or a stranger's.
Finding DecideCatchAll(const CatchAllFacts& facts) {
  Worst worst;
  for (const auto& rule : facts.rules) {
    if (std::find(rule.names.begin(), rule.names.end(), ".") == rule.names.end()) continue;
    const std::string text = "catch-all rule " + RuleText(rule) +
                             " sends every name no other "
                             "rule claims to its server";
    const std::string remove =
        "remove the rule (reg delete, or Remove-DnsClientNrptRule), or make its server answer";
    if (rule.servers.empty()) {
      worst.Add(Verdict::kFail, text + ", and it has none: those names do not resolve", remove);
    } else if (!facts.vpn_server_ip.empty() && rule.servers == facts.vpn_server_ip) {
      // The probe went to the tunnel's server, so its result is used only for rules naming that
      // server. A probe that was not attempted proves nothing and adds no finding.
      if (facts.probe.attempted && !facts.probe.answered) {
        worst.Add(Verdict::kFail, text + ", which does not answer (" + facts.probe.error + ")",
                  remove);
      }
    } else if (IsOurs(rule)) {
      // One of our rules with a server other than the tunnel's is left over from an earlier
      // tunnel, so it fails without being asked.
      worst.Add(Verdict::kFail,
                text + ", which is no longer the tunnel's DNS server: nothing resolves",
                "brimctl tunnel down (the service removes its rules), or restart brimcore");
    } else {
      worst.Add(Verdict::kWarn, text + " (not asked: brimctl asks only servers the service names)",
                "if names stop resolving, check that " + Printable(rule.servers) + " answers, or " +
                    remove.substr(0, remove.find(',')));
    }
  }
  if (!worst.reasons.empty()) return worst.Done();
  return {Verdict::kPass, "no catch-all rule sends every name to a dead server", ""};
}

// The resolver matters on Windows 7 only, so other versions pass early. After that the service's
// own state decides, and the result of trying the port is used just for the idle state.
Finding DecideLocalResolver(const LocalResolverFacts& facts) {
  if (facts.os_version.empty()) {
    return {Verdict::kPass, "not checked: the service did not say which Windows this is", ""};
  }
  if (facts.os_version != "7") {
    return {Verdict::kPass,
            "not used: Windows " + (facts.os_version.empty() ? "?" : facts.os_version) +
                " steers names with NRPT rules",
            ""};
  }
  const std::string port = "UDP port " + std::to_string(facts.port);
  std::vector<std::string> owners;
  // An owner whose program name is unknown is shown by its pid alone.
  for (const auto& owner : facts.owners) {
    owners.push_back((owner.image.empty() ? "pid " : Printable(owner.image) + ", pid ") +
                     std::to_string(owner.pid));
  }
  const std::string held = owners.empty() ? "" : ", held by " + Joined(owners);
  const std::string remedy = "stop the program that holds " + port +
                             " (a DNS server, Internet connection sharing), then restart brimcore";
  // The numbers are those of the service: 0 unavailable, 1 idle, 2 running. Idle leaves the
  // switch, because only then does it matter whether the port could be bound later.
  switch (facts.state) {
    case 2:
      return {Verdict::kPass, "the service's resolver serves " + port, ""};
    case 0:
      return {Verdict::kFail,
              port + " could not be bound when the service started" + held +
                  ": the resolver stays off until brimcore restarts",
              remedy};
    case 1:
      break;
    default:
      return {Verdict::kWarn, "the service did not say how its resolver is",
              "check the diagnostics listener (brimctl dns status)"};
  }
  if (!facts.probed) return {Verdict::kPass, "the resolver is idle (the tunnel is down)", ""};
  if (facts.bind_error.empty()) {
    return {Verdict::kPass, port + " is free for the resolver", ""};
  }
  // A known owner or an "in use" error shows that the port is taken. Other bind errors, such as
  // missing rights, say nothing about that and end as a warning below.
  if (!owners.empty() || facts.bind_error.find("in use") != std::string::npos) {
    return {Verdict::kFail,
            port + " is taken" + held + " (" + facts.bind_error +
                "): the resolver cannot start with the tunnel",
            remedy};
  }
  return {Verdict::kWarn, "cannot try " + port + ": " + facts.bind_error,
          "run brimctl doctor as an administrator"};
}

std::optional<uint32_t> ParseIpv4(const std::string& text) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || std::isdigit(static_cast<unsigned char>(text[i])) == 0) return {};
    uint32_t part = 0;
    int digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      // Checked after each digit, so part cannot overflow; "256" fails by value and "0001" by its
      // length.
      if (++digits > 3 || part > 255) return {};
      ++i;
    }
    value = (value << 8U) | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return {};
      ++i;
    }
  }
  // The loop ends right after the fourth part, so this is what refuses "10.0.0.1.5" or a trailing
  // blank.
  if (i != text.size()) return {};
  return value;
}

// Splits the table into routes on the tunnel's interface and routes on others, then compares each
// pair. Routes that do not parse are passed over, and so are those to the listed remotes and on
// the loopback interface.
Finding DecideRoutes(const RouteFacts& facts) {
  if (!facts.error.empty()) {
    return {Verdict::kWarn, "cannot read the route table: " + facts.error, "brimctl net routes"};
  }
  if (!TunnelUp(facts.tunnel_state) || facts.tunnel_address.empty()) {
    return {Verdict::kPass, "not checked: the tunnel is " + facts.tunnel_state, ""};
  }
  struct Net {
    const RouteEntry* route;
    uint32_t address;
    uint32_t mask;
  };
  // Routes every machine has, which overlap nothing that matters: default, loopback, multicast,
  // broadcast.
  auto ordinary = [](uint32_t address, uint32_t mask) {
    // A default route has to be left out: with mask 0 the common mask below would be 0 too, and it
    // would seem to overlap every route.
    return mask == 0 || (address >> 24U) == 127 || (address & 0xF0000000U) == 0xE0000000U ||
           address == 0xFFFFFFFFU;
  };
  std::vector<Net> tunnel;
  std::vector<Net> others;
  for (const auto& route : facts.routes) {
    const auto address = ParseIpv4(route.destination);
    const auto mask = ParseIpv4(route.mask);
    if (!address || !mask || ordinary(*address, *mask)) continue;
    if (route.interface_address == facts.tunnel_address) {
      // The host route to the tunnel's own address is no published network and is not counted.
      if (route.destination != facts.tunnel_address) tunnel.push_back({&route, *address, *mask});
    } else if (route.interface_address != "127.0.0.1" &&
               std::find(facts.remotes.begin(), facts.remotes.end(), route.destination) ==
                   facts.remotes.end()) {
      others.push_back({&route, *address, *mask});
    }
  }
  Worst worst;
  for (const auto& t : tunnel) {
    for (const auto& o : others) {
      const uint32_t common = t.mask & o.mask;
      if ((t.address & common) != (o.address & common)) continue;
      const std::string theirs = Cidr(*o.route, o.mask) + " on " + o.route->interface_address;
      const std::string mine = Cidr(*t.route, t.mask);
      // Windows prefers the longest prefix. A foreign /24 inside the tunnel's /16 draws traffic
      // away and fails, as does an equal length; a foreign /8 around it loses only that part to
      // the tunnel and is a warning.
      if (PrefixLength(o.mask) >= PrefixLength(t.mask)) {
        std::string reason = theirs;
        reason += " is as narrow as or narrower than the tunnel's " + mine;
        reason += ": traffic for it does not go through the tunnel";
        worst.Add(Verdict::kFail, std::move(reason),
                  "another network or VPN uses the tunnel's addresses: change its addressing or "
                  "disconnect it (brimctl net routes lists the table)");
      } else {
        worst.Add(Verdict::kWarn,
                  "the tunnel's " + mine + (" takes part of " + theirs) +
                      ": those hosts are reached through the tunnel",
                  "fine if intended; otherwise ask the gateway's administrator to narrow the "
                  "published routes");
      }
    }
  }
  if (!worst.reasons.empty()) return worst.Done();
  return {Verdict::kPass,
          std::to_string(tunnel.size()) + " tunnel route" + (tunnel.size() == 1 ? "" : "s") +
              ", none overlapping another interface's",
          ""};
}

// Works from what the service remembers. A known portal proves an answered knock and is tested
// before the latest code, so a later failed login does not turn this check red.
Finding DecideKnock(const KnockFacts& facts) {
  if (facts.server.empty() || facts.port == 0) {
    return {Verdict::kWarn, "no gateway is set", "brimctl up SERVER PORT (or set-server-address)"};
  }
  const std::string gateway = facts.server + ":" + std::to_string(facts.port);
  if (!facts.portal.empty()) {
    return {Verdict::kPass,
            "the knock at " + gateway + " was answered (portal " + facts.portal + ")", ""};
  }
  // The knock is not repeated here: through the service it would also reopen the channel.
  if (facts.last_auth_code == 500 && facts.channel_port == 0) {
    return {Verdict::kFail,
            "the gateway did not answer the service's knock at " + gateway +
                " (UDP port closed, filtered, or the knock refused)",
            "check the gateway's address and knock port, and that UDP to it is allowed; then "
            "brimctl auth"};
  }
  // Here a channel port is known, which only an answered knock provides, so the failure cannot be
  // pinned on the knock itself.
  if (facts.last_auth_code == 500) {
    return {Verdict::kWarn,
            "the latest brimctl auth failed at the knock or at the channel; an earlier knock at " +
                gateway + " was answered",
            "see the channel check and brimctl logs, then brimctl auth"};
  }
  return {Verdict::kWarn,
          "no knock at " + gateway +
              " answered since the service started or the "
              "last logout",
          "brimctl auth knocks (and opens the channel), brimctl up logs in"};
}

// Keep this in step with DecideChannel: it is false for just those states and ports that
// DecideChannel settles before it looks at the probe result.
bool ChannelNeedsProbe(const std::string& state, int channel_port) {
  return channel_port > 0 && state != "Connected" && state != "Reconnected" &&
         state != "Connecting" && state != "Reconnecting";
}

// The service's own state comes first, and the probe only explains a channel that is not open.
// Closed with a port that accepts connections is a pass, since the channel can be opened when
// needed.
Finding DecideChannel(const ChannelFacts& facts) {
  const std::string where = facts.server + ":" + std::to_string(facts.channel_port);
  if (facts.state == "Connected" || facts.state == "Reconnected") {
    return {Verdict::kPass, "open to " + where + " (" + facts.state + ")", ""};
  }
  if (facts.state == "Connecting" || facts.state == "Reconnecting") {
    return {Verdict::kWarn, "being opened to " + where + " (" + facts.state + ")",
            "run brimctl doctor again in a few seconds"};
  }
  if (facts.channel_port <= 0) {
    return {Verdict::kPass, "not checked: no knock has named the channel's port yet", ""};
  }
  const std::string state = facts.state.empty() ? "unknown" : facts.state;
  switch (facts.probe) {
    case ConnectResult::kConnected:
      // The TCP connection works, so a channel that still failed must have done so above TCP,
      // which is why TLS and the certificate are named.
      if (state == "Failed") {
        return {Verdict::kWarn,
                where +
                    " accepts connections, but the channel failed: TLS or the gateway's "
                    "certificate is at fault",
                "brimctl logs shows why; the gateway's certificate must chain to a trusted root "
                "and name " +
                    facts.server};
      }
      return {Verdict::kPass, "closed (" + state + "); " + where + " accepts connections", ""};
    case ConnectResult::kRefused:
      return {Verdict::kFail, where + " refuses connections (channel " + state + ")",
              "the gateway's management service is down or another port is published: check the "
              "gateway, then brimctl auth"};
    case ConnectResult::kTimedOut:
      return {Verdict::kFail,
              where + " does not answer (channel " + state + "): " + facts.probe_error,
              "a firewall drops TCP to the gateway, or the gateway is down"};
    case ConnectResult::kOtherError:
      return {Verdict::kFail,
              "cannot reach " + where + " (channel " + state + "): " + facts.probe_error,
              "check the gateway's address and this machine's network"};
    // Leaves the switch for the closing warning, as without a probe there is nothing to say about
    // the port.
    case ConnectResult::kNotTried:
      break;
  }
  return {Verdict::kWarn, "the channel is " + state + " and " + where + " was not tried",
          "run brimctl doctor again"};
}

// Reads the page as lines of tab-separated cells, with the method in the second and the code in
// the sixth. The last matching line wins, so the page must run from oldest to newest; no match
// gives 0.
int LastReplyCode(const std::string& requests_page, const std::string& method) {
  std::istringstream lines(requests_page);
  std::string line;
  int code = 0;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    std::string cell;
    while (std::getline(row, cell, '\t')) cells.push_back(cell);
    if (cells.size() < 6 || cells[1] != method) continue;
    int value = 0;
    const std::string& text = cells[5];
    // At most four digits are accepted, which keeps std::stoi from throwing on text or overflow.
    bool digits = !text.empty() && text.size() <= 4;
    for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digits) value = std::stoi(text);
    // Set even if the cell held no number: the latest call then counts as 0 and does not leave an
    // older code standing.
    code = value;
  }
  return code;
}

std::vector<PortOwner> ParseUdpOwners(const std::string& netstat_output, int port) {
  std::vector<PortOwner> owners;
  std::istringstream lines(netstat_output);
  std::string line;
  const std::string suffix = ":" + std::to_string(port);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string proto;
    std::string local;
    std::string remote;
    std::string pid;
    if (!(fields >> proto >> local >> remote >> pid) || Lower(proto) != "udp") continue;
    // The colon is part of the suffix, so port 53 does not match an address ending in :5353. The
    // size test guards the subtraction.
    if (local.size() <= suffix.size() ||
        local.compare(local.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // Nine digits always fit an int, so the conversion below cannot throw.
    if (pid.empty() || pid.size() > 9 || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) {
          return std::isdigit(c) != 0;
        })) {
      continue;
    }
    const int id = std::stoi(pid);
    // A program bound on both IPv4 and IPv6 has a row for each but is listed once.
    if (std::none_of(owners.begin(), owners.end(),
                     [id](const PortOwner& o) { return o.pid == id; })) {
      owners.push_back({id, ""});
    }
  }
  return owners;
}

// Builds a 12-byte header and one question. The name is written as labels with a length byte in
// front: "a.bc" becomes 1, a, 2, b, c and a closing 0. A name that is too long gives an empty
// string, which the caller must not send.
std::string BuildDnsQuery(uint16_t id, const std::string& name) {
  std::string out;
  out.push_back(static_cast<char>(id >> 8U));
  out.push_back(static_cast<char>(id & 0xFFU));
  // The length is given because the literal contains zero bytes, at which a plain conversion would
  // stop.
  out += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  std::string label;
  std::istringstream labels(name);
  while (std::getline(labels, label, '.')) {
    // Skipping empty labels lets "host.example." and "host.example" give the same query; a zero
    // length byte in the middle would end the name early.
    if (label.empty()) continue;
    if (label.size() > 63 || out.size() + label.size() > 255 + 12) return {};
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  out += std::string("\x00\x00\x01\x00\x01", 5);  // root, type A, class IN
  return out;
}

// Accepts a reply only if it has a full header, carries the id of the query and has the response
// bit set. The code is the low four bits of the fourth byte: 0x83 gives 3.
std::optional<int> ParseDnsReplyCode(uint16_t id, const std::string& reply) {
  if (reply.size() < 12) return {};
  // Going through unsigned char keeps bytes of 0x80 and above from turning negative, which would
  // spoil the id comparison.
  const auto byte = [&reply](size_t i) { return static_cast<unsigned char>(reply[i]); };
  if (((byte(0) << 8U) | byte(1)) != id || (byte(2) & 0x80U) == 0) return {};
  return byte(3) & 0x0FU;
}

}  // namespace brim::ctl::doctor
