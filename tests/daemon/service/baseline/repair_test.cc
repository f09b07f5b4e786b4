#include <gtest/gtest.h>

#include "daemon/service/baseline/custom_checkers.h"
#include "daemon/service/baseline/engine.h"
#include "tests/daemon/service/baseline/engine_fixture.h"
#include "tests/support/log_capture.h"

namespace brim::baseline {
namespace {

using testsupport::LogCapture;
using RepairTest = EngineFixture;

// A failed parse yields a default Rule instead of dereferencing an error, since a helper that
// returns a value cannot use ASSERT.
Rule parse(const std::string& text) {
  auto r = ParseRule(text);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Rule{};
}

// Param holds a value so that a placeholder left in a script cannot be put down to a missing
// parameter.
model::Item failed(const std::string& rule_id) {
  model::Item item;
  item.Name = "item " + rule_id;
  item.RuleId = rule_id;
  item.Repair = 1;
  item.Param = {"900"};
  return item;
}

TEST_F(RepairTest, RunsFirstMatchingScriptUnsubstituted) {
  engine_.Rules().PublishRules({parse(R"({"id": "R", "repair": [
      {"os": ["windows_7_*"], "script": "fix7"},
      {"os": ["windows_10_64"], "script": "fix10 $[!param0]"},
      {"os": ["windows_*_*"], "script": "fixany"}]})")});
  Answer("fix10 $[!param0]", "done");
  LogCapture log;
  DoOneClickRepair(failed("R"), options_);
  EXPECT_EQ(Scripts(), std::vector<std::string>{"fix10 $[!param0]"});
  EXPECT_TRUE(log.Contains("Executing repair script of rule: R"));
  EXPECT_TRUE(log.Contains("RepairScript Executing Result ->\ndone"));
}

TEST_F(RepairTest, NothingRunsWhenNotNeededOrNotPossible) {
  engine_.Rules().PublishRules(
      {parse(R"({"id": "R", "repair": [{"os": ["windows_*_*"], "script": "fix"}]})"),
       parse(R"({"id": "EMPTY", "repair": []})"), parse(R"({"id": "NULL"})"),
       parse(R"({"id": "W7", "repair": [{"os": ["windows_7_*"], "script": "fix7"}]})")});
  struct Case {
    const char* what;
    model::Item item;
    std::string log_line;
  };
  model::Item passed = failed("R");
  passed.Result = true;
  model::Item no_repair = failed("R");
  no_repair.Repair = 0;
  const std::vector<Case> cases = {
      {"already passes", passed, ""},
      {"no repair offered", no_repair, ""},
      {"unknown rule (a built-in checker id)", failed("04001"),
       "[Repair] No rules found by id: 04001"},
      {"empty repair list", failed("EMPTY"),
       "[Repair] No repair script in this rule could match current operating system"},
      {"absent repair list", failed("NULL"),
       "[Repair]: items has repair option, but Repair script is null! name: [item NULL] rule id: "
       "NULL -> NULL"},
      {"no entry for this system", failed("W7"),
       "[Repair] No repair script in this rule could match current operating system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearScripts();
    LogCapture log;
    DoOneClickRepair(c.item, options_);
    EXPECT_TRUE(Scripts().empty());
    if (c.log_line.empty()) {
      EXPECT_FALSE(log.Contains("Executing repair script"));
    } else {
      EXPECT_TRUE(log.Contains(c.log_line));
    }
  }
}

}  // namespace
}  // namespace brim::baseline
