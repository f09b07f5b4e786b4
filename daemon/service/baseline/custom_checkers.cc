#include "daemon/service/baseline/custom_checkers.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "daemon/logger/logger.h"
#include "daemon/service/baseline/checker/checker.h"
#include "daemon/service/baseline/engine.h"
#include "daemon/service/baseline/rule_store.h"
#include "platform/strings.h"

namespace brim::baseline {
namespace {

// compare clamps the length to what `s` holds, so an id shorter than the prefix is simply unequal:
// "04" against "04002" gives false and nothing is thrown.
bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

std::string itemJson(const model::Item& item) {
  nlohmann::json j{{"description", item.Description},
                   {"name", item.Name},
                   {"group", item.Group},
                   {"subgroup", item.Subgroup},
                   {"rule", item.RuleId},
                   {"result", item.Result},
                   {"param", item.Param},
                   {"os", item.Os},
                   {"repair", item.Repair},
                   {"repair_link", item.RepairLink}};
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8; the default handler
  // would throw from dump, and a log line would then abort the check.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string joinTokens(const std::vector<std::string>& tokens) {
  return platform::Join(tokens, " ");
}

}  // namespace

bool FileHashChecker(const model::Item& item, const CheckOptions& options) {
  if (item.Param.empty()) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Invalid file check item, no check item info, return false");
    return false;
  }
  auto check = checker::ParseFileCheckItem(item.Param[0]);
  if (!check) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Invalid file check item, invalid check item info, return false");
    return false;
  }
  const checker::ReadLimits limits{options.stop,
                                   std::chrono::steady_clock::now() + options.script_timeout};
  return checker::SafeCheckFileHash(check->FilePath, check->Sha1, limits);
}

bool ProcessChecker(const model::Item& item) {
  if (item.Param.empty()) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Invalid process check item, no check item info, return false");
    return false;
  }
  auto check = checker::ParseProcessCheckItem(item.Param[0]);
  if (!check) {
    logger::ErrorIn(
        logger::Subsystem::kBaseline,
        "Invalid process check item, invalid check item info, json parse failed! return false");
    logger::Debug(item.Param[0]);
    return false;
  }
  bool found = checker::SafeCheckProcessByName(check->ProcessName);
  if (startsWith(item.RuleId, "04002")) {
    logger::Warn("Check type -> Black list process");
    found = !found;
  }
  logger::Info("process item [" + item.Name + "] check result -> " + boolText(found));
  return found;
}

bool SoftwareChecker(const model::Item& item, const CheckOptions& options) {
  if (item.Param.empty()) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "Invalid software check item, no check item info, return false");
    logger::Debug(itemJson(item));
    return false;
  }
  auto check = checker::ParseSoftwareCheckItem(item.Param[0]);
  if (!check) {
    logger::ErrorIn(
        logger::Subsystem::kBaseline,
        "Invalid software check item, invalid check item info, json parse failed! return false");
    logger::Debug(item.Param[0]);
    return false;
  }
  logger::Debug("Checking software with name: [" + check->Name + "]" + " softname:[" +
                check->SoftName + "]" + " BundleId:[" + check->BundleId + "]" + " Publisher:[" +
                check->Publisher + "]");
  bool found = checker::SafeCheckSoftWareByName(check->SoftName, check->Publisher,
                                                options.script_timeout, options.stop);
  if (startsWith(item.RuleId, "03002")) {
    logger::Warn("Check type -> Black list software");
    found = !found;
  }
  logger::Info("software item [" + item.Name + "] check result -> " + boolText(found));
  return found;
}

void DoOneClickRepair(const model::Item& item, const CheckOptions& options) {
  if (item.Result || item.Repair == 0) return;
  logger::Info("Executing repair script of rule: " + item.RuleId);
  auto rule = options.rules != nullptr ? options.rules->FindRule(item.RuleId) : std::nullopt;
  if (!rule) {
    logger::ErrorIn(logger::Subsystem::kBaseline, "[Repair] No rules found by id: " + item.RuleId);
    return;
  }
  if (!rule->Repair) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    "[Repair]: items has repair option, but Repair script is null! name: [" +
                        item.Name + "] rule id: " + item.RuleId + " -> " + rule->Id);
    logger::Debug(itemJson(item));
    logger::Debug(RuleToJson(*rule).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  for (const auto& repair : *rule->Repair) {
    bool matches = false;
    for (const auto& token : repair.Os) {
      if (options.matches(token)) {
        matches = true;
        break;
      }
    }
    if (!matches) continue;
    logger::Debug("Repair script os is: [ " + joinTokens(repair.Os) +
                  " ] , Match current device, do inspection check script");
    logger::Debug("RepairScript ->\n" + repair.Script);
    std::string out = getCmdResult(repair.Script, options.script_timeout, options.stop);
    logger::Debug("RepairScript Executing Result ->\n" + out);
    return;
  }
  logger::Debug("[Repair] No repair script in this rule could match current operating system");
}

}  // namespace brim::baseline
