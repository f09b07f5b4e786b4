// The Linux-host rule set built into this build, run for real through /bin/sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/lib/machineid/machineid.h"
#include "daemon/service/baseline/custom_checkers.h"
#include "daemon/service/baseline/engine.h"
#include "daemon/service/baseline/items.h"
#include "daemon/service/baseline/rule_store.h"
#include "daemon/service/state/state.h"
#include "tests/support/test_pki.h"

namespace brim::baseline {
namespace {

TEST(BuiltinRuleSetTest, MarkerRuleFailsIsRepairedThenPasses) {
  Engine engine;
  ParseEncryptedRule(engine.Rules());
  if (!engine.Rules().FindRule("100010")) GTEST_SKIP() << "this build carries another rule set";
  std::string root = testsupport::MakeTempDir("baseline-host-root");
  ::setenv("BRIM_HOST_ROOT", root.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
  CheckOptions options = engine.Options();
  options.matches = [](const std::string& token) {
    return machineid::MatchOperatingSystemWith(token, "10", "64");
  };

  model::Item item;
  item.Name = "Compliance agent marker";
  item.RuleId = "100010";
  item.Repair = 1;
  state::BaselineItems.Set({item});
  CheckListItem(0, item, options);
  EXPECT_FALSE(state::BaselineItems.Get()[0].Result);

  DoOneClickRepair(state::BaselineItems.Get()[0], options);
  EXPECT_TRUE(std::filesystem::exists(root + "/baseline/agent.marker"));
  CheckListItem(0, state::BaselineItems.Get()[0], options);
  EXPECT_TRUE(state::BaselineItems.Get()[0].Result);

  // The parameterised rule: a limit far above any real setting passes only when the setting
  // reads as a number; the substitution itself is what is checked here.
  auto rule = engine.Rules().FindRule("100006");
  ASSERT_TRUE(rule.has_value());
  model::Item age;
  age.Param = {"99999"};
  EXPECT_EQ((*EvalValuesByItemParams(age, *rule).Inspection)[0].Match->Value, "99999");

  state::BaselineItems.Set({});
  ::unsetenv("BRIM_HOST_ROOT");  // NOLINT(concurrency-mt-unsafe): the checks' threads are joined
}

// A repair script is run as it stands (parameters are substituted into inspections only), so a
// placeholder left in one reaches the machine as literal text.
TEST(ShippedRuleSetsTest, NoRepairScriptHoldsAParameterPlaceholder) {
  for (const char* file : {"linux_host.json", "windows.json"}) {
    SCOPED_TRACE(file);
    std::ifstream in(std::string(BRIM_RULES_DIR) + "/" + file, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<Rule> rules = ParseSingleRuleContent(text.str());
    ASSERT_GE(rules.size(), 10u);
    size_t scripts = 0;
    for (const auto& rule : rules) {
      for (const auto& repair : rule.Repair.value_or(std::vector<Repair>{})) {
        ++scripts;
        EXPECT_FALSE(repair.Script.empty()) << rule.Id;
        EXPECT_EQ(repair.Script.find("$[!param"), std::string::npos)
            << "rule " << rule.Id << ": " << repair.Script;
      }
    }
    EXPECT_GT(scripts, 0u);
  }
}

}  // namespace
}  // namespace brim::baseline
