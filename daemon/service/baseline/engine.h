// Checking baseline items: built-in checkers by rule-id prefix, otherwise the named rule with the
// item's parameters substituted, its inspection for this system and its script tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/model/model.h"
#include "daemon/service/baseline/checker/checker.h"
#include "daemon/service/baseline/operators.h"
#include "daemon/service/baseline/rule.h"
#include "daemon/service/baseline/rule_store.h"

namespace brim::baseline {

// Whether an OS token ("windows_10_64", "windows_*_*") matches the device being checked.
using DeviceMatch = std::function<bool(const std::string&)>;

// The match against this machine's own identity.
bool MatchesThisDevice(const std::string& token);

// What a check runs with: the device its OS tokens are matched against, the time limit of each
// script it runs, and the owner's stop, which ends a running script's process tree at once (a
// check cut short by it fails and starts no further script).
struct CheckOptions {
  DeviceMatch matches = MatchesThisDevice;
  std::chrono::milliseconds script_timeout = checker::ScriptTimeout();
  std::stop_token stop = {};
  // Where an item's rule is looked up; null: nowhere (no rule is found).
  const RuleStore* rules = nullptr;
  // Compiled patterns kept between tests; null: each test compiles its own.
  PatternCache* patterns = nullptr;
};

// What the checks of one owner (the service core) share: the published rules and the compiled
// patterns. Must outlive the checks it gives options for.
class Engine {
 public:
  RuleStore& Rules() { return rules_; }
  PatternCache& Patterns() { return patterns_; }
  // `options` checking against this engine's rules and patterns.
  CheckOptions Options(CheckOptions options = {}) {
    options.rules = &rules_;
    options.patterns = &patterns_;
    return options;
  }

 private:
  RuleStore rules_;
  PatternCache patterns_;
};

// Checks `item` and stores the outcome in its Result (left as it was for an unknown rule id).
void DoBaselineItemCheck(model::Item& item, const CheckOptions& options = {});

// The rule to evaluate for `item`: a copy with "$[!paramN]" replaced by the item's parameters,
// or `rule` itself when there are none or the substituted text no longer reads.
Rule EvalValuesByItemParams(const model::Item& item, const Rule& rule);

bool checkRule(const Rule& rule, const CheckOptions& options = {});
bool checkInspectionScript(const Inspection& inspection, const CheckOptions& options = {});
bool checkMatchField(const std::optional<Match>& match, const CheckOptions& options = {});
bool checkBoolField(const Bool& b, const CheckOptions& options = {});
bool checkBoolMustField(const std::vector<nlohmann::json>& items, const CheckOptions& options = {});
bool checkBoolShouldField(const std::vector<nlohmann::json>& items,
                          const CheckOptions& options = {});
bool checkMultipleBoolItem(const std::vector<nlohmann::json>& items, std::string_view mode,
                           const CheckOptions& options = {});

// What running one script gave.
struct ScriptOutput {
  std::string output;  // standard output as UTF-8
  bool timed_out = false;
  bool stopped = false;  // ended (or never started) by the owner's stop
};
// Runs `script` through the command interpreter ("cmd.exe" "/c" script; /bin/sh -c on the Linux
// host); the process tree is ended when it outlives `timeout` or `stop` is requested.
ScriptOutput runScript(const std::string& script,
                       std::chrono::milliseconds timeout = checker::ScriptTimeout(),
                       const std::stop_token& stop = {});
// Standard output of `script` (empty when it timed out, was stopped or could not be decoded).
std::string getCmdResult(const std::string& script,
                         std::chrono::milliseconds timeout = checker::ScriptTimeout(),
                         const std::stop_token& stop = {});

}  // namespace brim::baseline
