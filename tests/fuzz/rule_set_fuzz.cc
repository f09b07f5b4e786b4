// The rule set and a gateway item's parameters: rule text read leniently, parameters substituted
// into one of its rules, and the rule's expected values compared with the operators.
#include <string>
#include <vector>

#include "daemon/model/model.h"
#include "daemon/service/baseline/engine.h"
#include "daemon/service/baseline/operators.h"
#include "daemon/service/baseline/rule.h"
#include "daemon/service/baseline/rule_store.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brim::fuzz::QuietLogging();
  const std::string_view input = brim::fuzz::Text(data, size);
  // The input as cipher text under the build key, and as plain rule text.
  if (auto plain = brim::baseline::Decrypt(input, brim::baseline::BuiltinRuleSetKey()); plain) {
    (void)brim::baseline::ParseSingleRuleContent(*plain);
  }
  const auto rules = brim::baseline::ParseSingleRuleContent(input);
  if (rules.empty()) return 0;

  // Parameters cut from the input itself: they are gateway text too.
  brim::model::Item item;
  const size_t third = input.size() / 3;
  item.Param = {std::string(input.substr(0, third)), std::string(input.substr(third, third)),
                "$[!param0]"};
  brim::baseline::PatternCache patterns;
  for (const auto& rule : rules) {
    const brim::baseline::Rule evaluated = brim::baseline::EvalValuesByItemParams(item, rule);
    if (!evaluated.Inspection) continue;
    for (const auto& inspection : *evaluated.Inspection) {
      if (!inspection.Match) continue;
      for (const auto& [name, compare] : brim::baseline::OperatorTable()) {
        (void)compare(inspection.Match->Value, inspection.Match->Script, &patterns);
        (void)name;
      }
    }
  }
  return 0;
}
