// Checking baseline items: built-in checkers by rule-id prefix, otherwise the named rule with the
// item's parameters substituted, its inspection for this system and its script tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/model/model.h"
#include "daemon/service/baseline/rule.h"

namespace brim::baseline {

// Checks `item` and stores the outcome in its Result (left as it was for an unknown rule id).
void DoBaselineItemCheck(model::Item& item);

// The rule to evaluate for `item`: a copy with "$[!paramN]" replaced by the item's parameters,
// or `rule` itself when there are none or the substituted text no longer reads.
Rule EvalValuesByItemParams(const model::Item& item, const Rule& rule);

bool checkRule(const Rule& rule);
bool checkInspectionScript(const Inspection& inspection);
bool checkMatchField(const std::optional<Match>& match);
bool checkBoolField(const Bool& b);
bool checkBoolMustField(const std::vector<nlohmann::json>& items);
bool checkBoolShouldField(const std::vector<nlohmann::json>& items);
bool checkMultipleBoolItem(const std::vector<nlohmann::json>& items, std::string_view mode);

// What running one script gave.
struct ScriptOutput {
  std::string output;  // standard output as UTF-8
  bool timed_out = false;
};
// Runs `script` through the command interpreter ("cmd.exe" "/c" script; /bin/sh -c on the Linux
// host) with the script time limit; the process tree is ended when it passes.
ScriptOutput runScript(const std::string& script);
// Standard output of `script` (empty when it timed out or could not be decoded).
std::string getCmdResult(const std::string& script);

// Whether an OS token ("windows_10_64", "windows_*_*") matches this device.
bool MatchesThisDevice(const std::string& token);
// For tests: replaces the device match (nullptr restores the real one).
void SetOsMatcherForTesting(std::function<bool(const std::string&)> matcher);

}  // namespace brim::baseline
