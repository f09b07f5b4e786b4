#include "daemon/service/baseline/engine.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "daemon/logger/logger.h"
#include "daemon/service/baseline/checker/checker.h"
#include "daemon/service/baseline/custom_checkers.h"
#include "daemon/service/baseline/operators.h"
#include "daemon/service/baseline/os_match.h"
#include "daemon/service/baseline/rule_store.h"
#include "daemon/service/common/utils/encoding.h"
#include "platform/host.h"
#include "platform/strings.h"

namespace brim::baseline {
namespace {

std::string joinTokens(const std::vector<std::string>& tokens) {
  return platform::Join(tokens, " ");
}

// An empty token list matches nothing, so an inspection without OS tokens is passed over.
bool anyTokenMatches(const std::vector<std::string>& tokens, const DeviceMatch& matches) {
  for (const auto& t : tokens) {
    if (matches(t)) return true;
  }
  return false;
}

// `from` must not be empty: find would then match at every position and the loop could go on
// without end. The callers pass "not " and "$[!paramN]".
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Stepping past the inserted text keeps a replacement that itself contains `from` from being
    // expanded again and again.
    pos += to.size();
  }
}

std::string trimLineFeeds(const std::string& s) { return std::string(platform::Trim(s, "\n")); }

std::string decodeToolText(const std::string& bytes) {
  if (platform::Current().process->OutputEncoding() != platform::TextEncoding::kGb18030) {
    return bytes;
  }
  // Bytes that fail to decode become empty text, and the operators then see an empty output.
  return utils::Gb18030ToUtf8(bytes).value_or(std::string());
}

}  // namespace

bool MatchesThisDevice(const std::string& token) { return MatchOperatingSystemToken(token); }

void DoBaselineItemCheck(model::Item& item, const CheckOptions& options) {
  logger::Info("\n\n\n\n[Baseline item check] -> " + item.Name);
  const std::string prefix = item.RuleId.size() >= 2 ? item.RuleId.substr(0, 2) : std::string();
  std::function<bool()> custom;
  if (prefix == "03") {
    custom = [&] { return SoftwareChecker(item, options); };
  } else if (prefix == "04") {
    custom = [&] { return ProcessChecker(item); };
  } else if (prefix == "05") {
    custom = [&] { return FileHashChecker(item, options); };
  }
  if (custom) {
    logger::Info("[item check] Got custom check function, doing custom check");
    item.Result = custom();
  } else if (auto rule =
                 options.rules != nullptr ? options.rules->FindRule(item.RuleId) : std::nullopt) {
    item.Result = checkRule(EvalValuesByItemParams(item, *rule), options);
  } else {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "[item check] No rules found by id: " + item.RuleId);
  }
  if (item.Result) {
    logger::Info("\xF0\x9F\x91\x89 Baseline Item [" + item.Name +
                 "] test finish, Result is: \xE2\x9C\x85 Pass");
  } else {
    logger::Info("\xF0\x9F\x91\x89 Baseline Item [" + item.Name +
                 "] test finish, Result is: \xE2\x9D\x8C Fail");
  }
  logger::Info("\n\nItem checking finish\n\n\n\n");
}

Rule EvalValuesByItemParams(const model::Item& item, const Rule& rule) {
  if (item.Param.empty()) return rule;
  // A parameter is read as the inside of a JSON string, so its escapes take effect; one that
  // could not stand inside a JSON string (a bare quote, a lone backslash) refuses the
  // substitution only when the rule holds its placeholder. A parameter then replaces
  // placeholders inside the rule's texts only: it can change a value, never add or replace a
  // field (a parameter such as `300", "script": "...` must not swap the built-in script).
  nlohmann::json doc = RuleToJson(rule);
  std::vector<std::string*> texts;
  std::vector<nlohmann::json*> pending{&doc};
  while (!pending.empty()) {
    nlohmann::json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      texts.push_back(&node->get_ref<std::string&>());
    } else if (node->is_structured()) {
      for (auto& child : *node) pending.push_back(&child);
    }
  }
  // In index order over every text, so a parameter may name a later placeholder.
  for (size_t index = 0; index < item.Param.size(); ++index) {
    const std::string placeholder = "$[!param" + std::to_string(index) + "]";
    const std::string& param = item.Param[index];
    std::string quoted;
    quoted.reserve(param.size() + 2);
    quoted.append("\"").append(param).append("\"");
    auto decoded = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded() || !decoded.is_string()) {
      const bool used = std::any_of(texts.begin(), texts.end(), [&](const std::string* text) {
        return text->find(placeholder) != std::string::npos;
      });
      if (!used) continue;
      logger::ErrorIn(logger::Subsystem::kBaseline,
                      "Eval values failed, json unmarshal error: parameter ", index,
                      " cannot stand inside a JSON string");
      return rule;
    }
    const auto& value = decoded.get_ref<const std::string&>();
    for (std::string* text : texts) replaceAll(*text, placeholder, value);
  }
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    std::string("Eval values failed, json marshal error: ") + e.what());
  }
  auto evaluated = ParseRule(text);
  if (!evaluated) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Eval values failed, json unmarshal error: " + evaluated.message());
    return rule;
  }
  return std::move(evaluated).value();
}

bool checkRule(const Rule& rule, const CheckOptions& options) {
  logger::Info("\n\n* -----------------------------------------------");
  logger::Info("Rule id: [" + rule.Id + "] - Rule name: [" + rule.Name + "] - Rule group: [" +
               rule.Group + "] - Rule subgroup: [" + rule.Subgroup + "]");
  logger::Info("Description: [" + rule.Description + "]");
  if (rule.Inspection) {
    for (const auto& inspection : *rule.Inspection) {
      if (!anyTokenMatches(inspection.Os, options.matches)) continue;
      logger::Debug("Inspection script os is: [ " + joinTokens(inspection.Os) +
                    " ] , Match current device, do inspection check script");
      return checkInspectionScript(inspection, options);
    }
  }
  logger::ErrorIn(logger::Subsystem::kBaseline,
                  "Cannot find inspect script of current operating system in this rule!");
  return false;
}

bool checkInspectionScript(const Inspection& inspection, const CheckOptions& options) {
  // `Match` takes precedence: when both fields are set, `Bool` is not evaluated. checkBoolField
  // likewise looks at `Should` before `Must`.
  if (inspection.Match) {
    logger::Debug("inspection has \"Match\" field. do inspection with \"Match\" field information");
    return checkMatchField(inspection.Match, options);
  }
  if (inspection.Bool) {
    logger::Debug("inspection has \"Bool\" field. do inspection with \"Bool\" field information");
    return checkBoolField(*inspection.Bool, options);
  }
  logger::Debug(
      "Both \"Match\" field and \"Bool\" field is empty, invalid inspection item, return false!");
  return false;
}

bool checkMatchField(const std::optional<Match>& match, const CheckOptions& options) {
  if (!match) {
    logger::ErrorIn(logger::Subsystem::kBaseline, "[Match]: match item is null, return false");
    return false;
  }
  bool negate = match->Operator.find("not ") != std::string::npos;
  std::string name = match->Operator;
  replaceAll(name, "not ", "");
  const auto& table = OperatorTable();
  auto op = table.find(name);
  if (op == table.end()) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "[Match]: invalid operator " + match->Operator + ", return false");
    return false;
  }
  if (match->Script.empty()) {
    logger::ErrorIn(logger::Subsystem::kBaseline, "[Match]: script cannot be null!  return false");
    return false;
  }
  logger::Debug("Script: \"" + match->Script + "\"" +
                " Executing command \xE2\x80\xA6\xE2\x80\xA6");
  ScriptOutput run = runScript(match->Script, options.script_timeout, options.stop);
  logger::Debug("Inspection cmd executing Result: -> \n" + trimLineFeeds(run.output));
  if (run.timed_out || run.stopped) {
    // A script that never ends cannot prove anything: the test fails whatever the operator.
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    run.stopped
                        ? "[Match]: script was ended by the service's stop, return false"
                        : "[Match]: script exceeded its time limit and was ended, return false");
    logger::Info("[Match]: Match failed!\n");
    return false;
  }
  logger::Debug("Expected: \"" + match->Value + "\"  Operator: \"" + match->Operator + "\"");
  bool pass = op->second(run.output, match->Value, options.patterns);
  if (negate) {
    pass = !pass;
    logger::Debug(std::string("Do negate process, result is -> ") + (pass ? "true" : "false"));
  }
  logger::Info(pass ? "[Match]: Match success!\n" : "[Match]: Match failed!\n");
  return pass;
}

bool checkBoolField(const Bool& b, const CheckOptions& options) {
  if (b.Should) {
    logger::Info("[check bool]: \"should\" field is not null, check \"should\" field.");
    return checkBoolShouldField(*b.Should, options);
  }
  if (b.Must) {
    logger::Info("[check bool]: \"must\" field is not null, check \"must\" field.");
    return checkBoolMustField(*b.Must, options);
  }
  logger::ErrorIn(logger::Subsystem::kBaseline, "Invalid \"Bool\" field, return false");
  return false;
}

bool checkBoolMustField(const std::vector<nlohmann::json>& items, const CheckOptions& options) {
  return checkMultipleBoolItem(items, "must", options);
}

bool checkBoolShouldField(const std::vector<nlohmann::json>& items, const CheckOptions& options) {
  return checkMultipleBoolItem(items, "should", options);
}

bool checkMultipleBoolItem(const std::vector<nlohmann::json>& items, std::string_view mode,
                           const CheckOptions& options) {
  logger::Info("Check \"" + std::string(mode) + "\" items");
  const bool must = mode == "must";
  bool result = false;
  bool first = true;
  for (const auto& item : items) {
    bool answer = false;
    if (item.is_object()) {
      auto m = item.find("match");
      if (m != item.end() && !m->is_null()) {
        if (auto match = convertLogicItemToMatch(*m)) {
          answer = checkMatchField(match, options);
        } else {
          logger::ErrorIn(logger::Subsystem::kBaseline, "Invalid \"match\" field, return false");
        }
      }
      auto b = item.find("bool");
      if (b != item.end() && !b->is_null()) {
        if (auto combo = convertLogicItemToBool(*b)) {
          answer = checkBoolField(*combo, options);
        } else {
          logger::ErrorIn(logger::Subsystem::kBaseline, "Invalid \"bool\" field, return false");
        }
      }
    }
    if (must) {
      result = first ? answer : (result && answer);
    } else {
      result = first ? answer : (result || answer);
      if (answer) return true;
    }
    first = false;
  }
  return result;
}

ScriptOutput runScript(const std::string& script, std::chrono::milliseconds timeout,
                       const std::stop_token& stop) {
  auto* runner = platform::Current().process;
  // The script is the command line's tail exactly as written: cmd.exe does not undo the quoting
  // an argument would get.
  platform::Command cmd{"cmd.exe", {"/c"}, timeout, "", true};
  cmd.raw_tail = script;
  cmd.stop = stop;
  auto run = runner->Run(cmd);
  ScriptOutput result;
  if (!run) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Error occur when exec inspecting command error message: " + run.message() +
                        " error output: ");
    logger::Debug("Cmd out len -> 0");
    logger::Debug("Cmd err len -> 0");
    return result;
  }
  if (run->stopped) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Inspecting command was ended by the service's stop: " + script);
    result.stopped = true;
  } else if (run->timed_out) {
    logger::ErrorIn(logger::Subsystem::kBaseline, "Inspecting command exceeded the time limit of " +
                                                      std::to_string(timeout.count()) +
                                                      " ms; its process tree was ended: " + script);
    result.timed_out = true;
  } else if (run->exit_code != 0) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Error occur when exec inspecting command error message: exit status " +
                        std::to_string(run->exit_code) +
                        " error output: " + decodeToolText(run->err));
  }
  logger::Debug("Cmd out len -> " + std::to_string(run->out.size()));
  logger::Debug("Cmd err len -> " + std::to_string(run->err.size()));
  if (!result.timed_out && !result.stopped) result.output = decodeToolText(run->out);
  return result;
}

std::string getCmdResult(const std::string& script, std::chrono::milliseconds timeout,
                         const std::stop_token& stop) {
  return runScript(script, timeout, stop).output;
}

}  // namespace brim::baseline
