// Records of the baseline rule set and their JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brim::baseline {

// A single script test.
struct Match {
  std::string Script;    // "script"
  std::string Value;     // "value"
  std::string Operator;  // "operator"
  bool operator==(const Match&) const = default;
};

// A combination of logic items (generic JSON objects with "match" and/or "bool").
struct Bool {
  std::optional<std::vector<nlohmann::json>> Must;    // "must"
  std::optional<std::vector<nlohmann::json>> Should;  // "should"
  bool operator==(const Bool&) const = default;
};

struct Inspection {
  std::vector<std::string> Os;           // "os"
  std::optional<baseline::Match> Match;  // "match"
  std::optional<baseline::Bool> Bool;    // "bool"
  bool operator==(const Inspection&) const = default;
};

struct Repair {
  std::vector<std::string> Os;  // "os"
  std::string Script;           // "script"
  bool operator==(const Repair&) const = default;
};

struct Rule {
  std::string Id;                                               // "id"
  std::string Description;                                      // "description"
  std::string Name;                                             // "name"
  std::string Group;                                            // "group"
  std::string Subgroup;                                         // "subgroup"
  std::optional<std::vector<baseline::Inspection>> Inspection;  // "inspection"
  std::optional<std::vector<baseline::Repair>> Repair;          // "repair"
  bool operator==(const Rule&) const = default;
};

// The JSON form with every field under its JSON name; absent lists and records are null.
nlohmann::json RuleToJson(const Rule& rule);

// Reads one rule from JSON text leniently; an error on malformed JSON or the first wrong-typed
// value (the rest of the rule is still read into `partial` when given).
Result<Rule> ParseRule(std::string_view text, Rule* partial = nullptr);

// Reads a rule-set text (a JSON array of rules). Never fails: problems are logged and what could
// be read is returned.
std::vector<Rule> ParseSingleRuleContent(std::string_view text);

// A logic item's value as a Match / Bool, or nothing when it does not have that form.
std::optional<Match> convertLogicItemToMatch(const nlohmann::json& value);
std::optional<Bool> convertLogicItemToBool(const nlohmann::json& value);

}  // namespace brim::baseline
