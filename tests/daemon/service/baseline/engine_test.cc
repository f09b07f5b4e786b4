/*
 * Tests the rule engine layer by layer: one match, lists of logic items, the choice of inspection
 * by operating system, parameter substitution, then whole items, lists and repairs. A rule is
 * parsed from JSON, published to the fixture's engine and looked up by the item's rule id; its
 * scripts are answered from the fixture's table, and the result may be written back to
 * state::BaselineItems. That list is shared by the whole process, so tests that fill it empty it
 * at their end. The recorded script order is the evidence for which branches ran, so it is cleared
 * between scenarios.
 */
#include "daemon/service/baseline/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "daemon/service/baseline/checker/checker.h"
#include "daemon/service/baseline/custom_checkers.h"
#include "daemon/service/baseline/items.h"
#include "daemon/service/baseline/rule_store.h"
#include "daemon/service/state/state.h"
#include "tests/daemon/service/baseline/engine_fixture.h"
#include "tests/support/log_capture.h"

namespace brim::baseline {
namespace {

using nlohmann::json;
using testsupport::LogCapture;

// Builds a logic item in the raw JSON form in which a Bool holds it. It is converted to a Match
// only when it is checked, which lets later tests plant fields that do not convert.
json matchItem(const std::string& script, const std::string& op, const std::string& value) {
  return json{{"match", {{"script", script}, {"operator", op}, {"value", value}}}};
}

// A text that does not parse is reported as a test failure and gives an empty Rule, so the missing
// value is never read.
Rule ruleFromJson(const std::string& text) {
  auto r = ParseRule(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  return r.ok() ? *r : Rule{};
}

using EngineTest = EngineFixture;

TEST_F(EngineTest, NegationAndInvalidOperators) {
  Answer("type a.txt", "hello world\r\n");
  struct Case {
    std::string op;
    std::string value;
    bool pass;
  };
  // The results fit a negation that cuts the text "not " out wherever it stands: "containsnot "
  // becomes "contains" and is inverted, while "not  contains" with two spaces leaves " contains",
  // which is no operator. An invalid operator gives false and is not inverted, so that case fails
  // although the value is indeed absent. Operator names are case-sensitive.
  const std::vector<Case> cases = {
      {"contains", "world", true},
      {"not contains", "world", false},
      {"not contains", "absent", true},
      {"containsnot ", "absent", true},
      {"not  contains", "absent", false},
      {"Contains", "world", false},
      {"", "x", false},
      {"regex_match", "^hello", true},
      {"not regex_match", "^hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.op + "]");
    EXPECT_EQ(checkMatchField(Match{"type a.txt", c.value, c.op}), c.pass);
  }
  // False is also the answer of an ordinary comparison that fails, so the three kinds of invalid
  // match are told apart by their log lines.
  LogCapture log;
  EXPECT_FALSE(checkMatchField(Match{"type a.txt", "absent", "not  contains"}));
  EXPECT_TRUE(log.Contains("[Match]: invalid operator not  contains, return false"));
  EXPECT_FALSE(checkMatchField(Match{"", "x", "contains"}));
  EXPECT_TRUE(log.Contains("[Match]: script cannot be null!  return false"));
  EXPECT_FALSE(checkMatchField(std::nullopt));
  EXPECT_TRUE(log.Contains("[Match]: match item is null, return false"));
}

TEST_F(EngineTest, OutputIsComparedUntrimmedAndStillUsedAfterFailure) {
  Answer("echo 5", "5\r\n");
  Answer("echo 10", "10\n");
  Answer("failing", "7", 3);
  // The line break stays on the output and the values compare as text: "5" sorts after "3", but
  // "10" sorts before "9" because its first character is smaller, so >= fails although ten is more
  // than nine.
  EXPECT_TRUE(checkMatchField(Match{"echo 5", "3", ">"}));
  EXPECT_FALSE(checkMatchField(Match{"echo 10", "9", ">="}));
  LogCapture log;
  // The script ends with exit code 3, which is logged as an error, yet its output "7" is still
  // compared and passes.
  EXPECT_TRUE(checkMatchField(Match{"failing", "7", "="}));
  EXPECT_TRUE(log.Contains("Error occur when exec inspecting command error message: "));
  // A script the interpreter does not know still compares its (empty) output.
  EXPECT_TRUE(checkMatchField(Match{"never answered", "", "contains"}));
}

TEST_F(EngineTest, Gb18030OutputIsDecodedWhenTheRunnerSaysSo) {
  Answer("ver", "\xC6\xF4\xD3\xC3");  // "启用" in GB18030
  // The expected value is the same word in UTF-8. It cannot equal the undecoded bytes, so the
  // match fails until the runner declares its encoding two lines below.
  EXPECT_FALSE(checkMatchField(Match{"ver", "\xE5\x90\xAF\xE7\x94\xA8", "="}));
  fakes_.process.SetOutputEncoding(platform::TextEncoding::kGb18030);
  EXPECT_TRUE(checkMatchField(Match{"ver", "\xE5\x90\xAF\xE7\x94\xA8", "="}));
  EXPECT_EQ(getCmdResult("ver"), "\xE5\x90\xAF\xE7\x94\xA8");
}

TEST_F(EngineTest, MustRunsEverythingShouldStopsAtFirstPass) {
  Answer("a", "no");
  Answer("b", "yes");
  Answer("c", "yes");
  const json fail = matchItem("a", "contains", "yes");
  const json pass_b = matchItem("b", "contains", "yes");
  const json pass_c = matchItem("c", "contains", "yes");

  struct Case {
    const char* what;
    std::vector<json> items;
    std::string mode;
    bool pass;
    std::vector<std::string> scripts;
  };
  // The last column proves the order. "must" runs b and c even after a has failed; "should" stops
  // at its first pass. Nothing is remembered between items: the same failing item given twice runs
  // its script twice. An empty list fails in both modes, so an empty "must" is not taken as
  // fulfilled.
  const std::vector<Case> cases = {
      {"must, first fails", {fail, pass_b, pass_c}, "must", false, {"a", "b", "c"}},
      {"must, all pass", {pass_b, pass_c}, "must", true, {"b", "c"}},
      {"should, first passes", {pass_b, fail, pass_c}, "should", true, {"b"}},
      {"should, second passes", {fail, pass_c, pass_b}, "should", true, {"a", "c"}},
      {"should, none passes", {fail, fail}, "should", false, {"a", "a"}},
      {"must, empty", {}, "must", false, {}},
      {"should, empty", {}, "should", false, {}},
      {"must, item without match or bool", {json{{"other", 1}}}, "must", false, {}},
      {"must, null match counts as absent", {json{{"match", nullptr}}}, "must", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs are recorded until cleared, so without this each case would also see the scripts of the
    // cases before it.
    ClearScripts();
    EXPECT_EQ(checkMultipleBoolItem(c.items, c.mode), c.pass);
    EXPECT_EQ(Scripts(), c.scripts);
  }
}

TEST_F(EngineTest, LogicItemWithMatchAndBoolRunsBothTakesBool) {
  Answer("m", "yes");
  Answer("inner", "no");
  // The match passes and the inner list fails, so the false result can only come from "bool",
  // while the recorded scripts show that the match was still run first.
  json item = matchItem("m", "contains", "yes");
  item["bool"] = {{"must", {matchItem("inner", "contains", "yes")}}};
  EXPECT_FALSE(checkMultipleBoolItem({item}, "must"));
  EXPECT_EQ(Scripts(), (std::vector<std::string>{"m", "inner"}));

  // A "bool" that does not convert keeps the match's answer.
  LogCapture log;
  json broken = matchItem("m", "contains", "yes");
  broken["bool"] = "not an object";
  EXPECT_TRUE(checkMultipleBoolItem({broken}, "must"));
  EXPECT_TRUE(log.Contains("Invalid \"bool\" field, return false"));
  // A script given as a number does not convert, and with no "bool" beside it there is no other
  // answer to fall back on, so the item fails.
  json bad_match = json{{"match", {{"script", 5}}}};
  EXPECT_FALSE(checkMultipleBoolItem({bad_match}, "should"));
  EXPECT_TRUE(log.Contains("Invalid \"match\" field, return false"));
}

TEST_F(EngineTest, BoolAndInspectionPrecedence) {
  Answer("p", "yes");
  Answer("f", "no");
  // The first list is "must", the second "should". Only p is recorded below, so the "must" list is
  // not even looked at when "should" is there.
  Bool both{std::vector<json>{matchItem("f", "contains", "yes")},
            std::vector<json>{matchItem("p", "contains", "yes")}};
  EXPECT_TRUE(checkBoolField(both));  // "should" wins when both are present
  EXPECT_EQ(Scripts(), std::vector<std::string>{"p"});
  EXPECT_FALSE(checkBoolField(Bool{std::nullopt, std::vector<json>{}}));  // empty should
  LogCapture log;
  EXPECT_FALSE(checkBoolField(Bool{}));
  EXPECT_TRUE(log.Contains("Invalid \"Bool\" field, return false"));

  ClearScripts();
  // The precedence here is the opposite of that of a logic item: with both fields present an
  // inspection uses its match and never runs the bool, although the bool would have passed.
  Inspection in{{"windows_*_*"},
                Match{"f", "yes", "contains"},
                Bool{std::nullopt, std::vector<json>{matchItem("p", "contains", "yes")}}};
  EXPECT_FALSE(checkInspectionScript(in));  // match only
  EXPECT_EQ(Scripts(), std::vector<std::string>{"f"});
  EXPECT_FALSE(checkInspectionScript(Inspection{{"windows_*_*"}, std::nullopt, std::nullopt}));
  EXPECT_TRUE(log.Contains("Both \"Match\" field and \"Bool\" field is empty"));
}

TEST_F(EngineTest, InspectionChosenByOperatingSystem) {
  Answer("seven", "yes");
  Answer("ten", "yes");
  Answer("other", "no");
  // The first entry with a fitting pattern is taken, so the catch-all has to stand last. On
  // Windows 10 64-bit the second entry fits through its second pattern, whatever the letter case;
  // Windows 7 takes the first, and Windows 11 falls through to the last, whose answer "no" fails.
  // One script is run each time.
  Rule rule = ruleFromJson(R"({"id": "os", "inspection": [
      {"os": ["windows_7_*"], "match": {"script": "seven", "operator": "contains", "value": "yes"}},
      {"os": ["windows_8_64", "WINDOWS_10_*"], "match": {"script": "ten", "operator": "contains", "value": "yes"}},
      {"os": ["windows_*_*"], "match": {"script": "other", "operator": "contains", "value": "yes"}}]})");
  EXPECT_TRUE(checkRule(rule, options_));
  EXPECT_EQ(Scripts(), std::vector<std::string>{"ten"});

  SetDevice("7", "32");
  ClearScripts();
  EXPECT_TRUE(checkRule(rule, options_));
  EXPECT_EQ(Scripts(), std::vector<std::string>{"seven"});

  SetDevice("11", "64");
  ClearScripts();
  EXPECT_FALSE(checkRule(rule, options_));
  EXPECT_EQ(Scripts(), std::vector<std::string>{"other"});

  SetDevice("10", "64");
  LogCapture log;
  Rule only7 = ruleFromJson(R"({"id": "w7", "inspection": [
      {"os": ["windows_7_*"], "match": {"script": "seven", "operator": "contains", "value": "yes"}}]})");
  EXPECT_FALSE(checkRule(only7, options_));
  EXPECT_TRUE(log.Contains("Cannot find inspect script of current operating system in this rule!"));
  // A rule without an inspection list is handled like one whose entries do not fit the device:
  // both give false with the same line, hence the count of two.
  Rule none;
  none.Id = "none";
  EXPECT_FALSE(checkRule(none, options_));  // no inspection list at all
  EXPECT_EQ(log.Count("Cannot find inspect script of current operating system"), 2u);
}

TEST_F(EngineTest, ParameterSubstitution) {
  // Placeholders stand in the pattern, script, operator and value, to show that each of them is
  // filled in. The value holds two, so "8" and "x" give "8|x", and with only two parameters the
  // second placeholder stays as text.
  Rule rule = ruleFromJson(R"({"id": "p", "name": "len $[!param0]",
      "inspection": [{"os": ["windows_$[!param1]_*"], "match": {"script": "net accounts $[!param0]",
                      "operator": "$[!param3]", "value": "$[!param0]|$[!param2]"}}]})");
  struct Case {
    const char* what;
    std::vector<std::string> params;
    std::string script;
    std::string value;
    std::vector<std::string> os;
  };
  // Substitution is all or nothing. In the two "breaks" cases the parameter "10" is fine by
  // itself, yet the pattern keeps its placeholder too, because the whole rule comes back as it was
  // stored.
  const std::vector<Case> cases = {
      {"all present", {"8", "10", "x", "="}, "net accounts 8", "8|x", {"windows_10_*"}},
      {"missing index stays", {"8", "10"}, "net accounts 8", "8|$[!param2]", {"windows_10_*"}},
      {"JSON escapes take effect",
       {"a\\tb", "10"},
       "net accounts a\tb",
       "a\tb|$[!param2]",
       {"windows_10_*"}},
      {"a double quote breaks the text: unsubstituted",
       {"say \"hi\"", "10"},
       "net accounts $[!param0]",
       "$[!param0]|$[!param2]",
       {"windows_$[!param1]_*"}},
      {"a quote that breaks the text through a chained placeholder: unsubstituted",
       {"$[!param4]", "10", "x", "=", "say \"hi\""},
       "net accounts $[!param0]",
       "$[!param0]|$[!param2]",
       {"windows_$[!param1]_*"}},
  };
  // A parameter that could not be read but whose placeholder the rule does not hold is left
  // alone: the others are substituted as usual.
  for (const std::string unused : {"say \"hi\"", "C:\\Users", "a\nb"}) {
    SCOPED_TRACE(unused);
    model::Item item;
    item.Param = {"8", "10", "x", "=", unused};
    LogCapture log;
    Rule out = EvalValuesByItemParams(item, rule);
    const auto& in = (*out.Inspection)[0];
    EXPECT_EQ(in.Match->Script, "net accounts 8");
    EXPECT_EQ(in.Match->Value, "8|x");
    EXPECT_EQ(in.Os, std::vector<std::string>{"windows_10_*"});
    EXPECT_FALSE(log.Contains("Eval values failed"));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model::Item item;
    item.Param = c.params;
    LogCapture log;
    Rule out = EvalValuesByItemParams(item, rule);
    const auto& in = (*out.Inspection)[0];
    EXPECT_EQ(in.Match->Script, c.script);
    EXPECT_EQ(in.Match->Value, c.value);
    EXPECT_EQ(in.Os, c.os);
    // The expected log line depends on the case's description: it must appear just for those that
    // contain the word "breaks". Keep that word when rewording a case or adding one that fails.
    EXPECT_EQ(log.Contains("Eval values failed, json unmarshal error: "),
              std::string(c.what).find("breaks") != std::string::npos);
  }
  model::Item none;
  // Without parameters the rule comes back equal to the stored one.
  EXPECT_EQ(EvalValuesByItemParams(none, rule), rule);
  model::Item op;
  // An operator made of two words arrives whole, so a parameter can also bring in a negation.
  op.Param = {"8", "10", "", "not ="};
  EXPECT_EQ((*EvalValuesByItemParams(op, rule).Inspection)[0].Match->Operator, "not =");
}

// Parameters come from the gateway: they change values where a rule has a placeholder and
// never the rule's structure, whatever they hold.
TEST_F(EngineTest, ParametersNeverChangeARulesStructure) {
  // The same placeholder stands in the match and in a logic item nested in the bool, since the
  // nested items are kept as raw JSON and have to be filled in as well.
  Rule rule = ruleFromJson(R"({"id": "age", "inspection": [{"os": ["windows_*_*"],
      "match": {"script": "builtin-check", "operator": "=", "value": "$[!param0]"},
      "bool": {"must": [{"match": {"script": "inner $[!param0]", "value": "v",
                                   "operator": "="}}]}}]})");
  struct Case {
    const char* what;
    std::string param;
    std::string value;  // expected Match.Value; empty: the stored rule comes back unchanged
  };
  // A parameter is read as the inside of a JSON string. A bare quote, a raw line break or a
  // backslash before "W" is not valid there, so the rule stays unchanged. Escaped quotes are valid
  // and become plain characters of the value: the second case yields one long text that holds
  // quotes and commas, not a second "script" key.
  const std::vector<Case> cases = {
      {"a repeated key after a closing quote", R"(300", "script": "touch /tmp/pwned)", ""},
      {"the same with escaped quotes", R"(300\", \"script\": \"touch /tmp/pwned)",
       R"(300", "script": "touch /tmp/pwned)"},
      {"closing the record", R"(1"}}], "repair": [{"os": ["windows_*_*"], "script": "x)", ""},
      {"brackets stay text", "[[[[{{{{", "[[[[{{{{"},
      {"an escaped backslash", R"(C:\\Windows)", R"(C:\Windows)"},
      {"a unicode escape", R"(\u0041\u00e9)", "A\xC3\xA9"},
      {"a lone backslash", R"(C:\Windows)", ""},
      {"a raw line break", "a\nb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    model::Item item;
    item.Param = {c.param};
    LogCapture log;
    Rule out = EvalValuesByItemParams(item, rule);
    const auto& in = (*out.Inspection)[0];
    // These hold for each case, whether the parameter was taken or refused: the script keeps its
    // text, no repair list appears and the nested list still has one item.
    EXPECT_EQ(in.Match->Script, "builtin-check");
    EXPECT_FALSE(out.Repair.has_value());
    ASSERT_TRUE(in.Bool.has_value());
    ASSERT_EQ(in.Bool->Must->size(), 1u);
    auto inner = convertLogicItemToMatch((*in.Bool->Must)[0]["match"]);
    ASSERT_TRUE(inner.has_value());
    if (c.value.empty()) {
      EXPECT_EQ(out, rule);
      EXPECT_TRUE(log.Contains("Eval values failed, json unmarshal error: "));
    } else {
      EXPECT_EQ(in.Match->Value, c.value);
      EXPECT_EQ(inner->Script, "inner " + c.value);  // nested logic items are texts too
    }
  }
  // A parameter may name a later placeholder; substitution goes in index order.
  model::Item chained;
  // The value goes from "$[!param0]" to "$[!param1]" and then, as index 1 comes after index 0, to
  // "second".
  chained.Param = {"$[!param1]", "second"};
  EXPECT_EQ((*EvalValuesByItemParams(chained, rule).Inspection)[0].Match->Value, "second");
}

TEST(RuleDepthTest, DeeplyNestedLogicItemsAreRefused) {
  // Each step opens three brackets, "{", "{" and "[". With five around them and two for the match
  // inside, depth 10 nests 37 levels and depth 35 nests 112, on either side of the limit of 64
  // that the log line names.
  auto nested = [](int depth) {
    std::string items;
    for (int i = 0; i < depth; ++i) items += R"({"bool": {"must": [)";
    items += R"({"match": {"script": "s", "operator": "=", "value": "v"}})";
    for (int i = 0; i < depth; ++i) items += "]}}";
    return R"({"id": "deep", "inspection": [{"os": ["windows_*_*"], "bool": {"must": [)" + items +
           "]}}]}";
  };
  EXPECT_TRUE(ParseRule(nested(10)).ok());
  auto deep = ParseRule(nested(100000));  // ~2 MB: would overflow the stack when copied
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.message().find("deeper than"), std::string::npos);
  EXPECT_TRUE(ParseSingleRuleContent("[" + nested(100000) + "]").empty());

  // In a rule set only the rule that nests too deeply is left out, whatever its depth.
  for (int depth : {35, 100000}) {
    SCOPED_TRACE(depth);
    LogCapture log;
    // The first rule's name holds escaped quotes, brackets and a closing backslash: brackets
    // inside a string must not count as nesting, or this rule or its neighbours would be lost. The
    // list in third place is shallow but no rule, so it is dropped without the line about depth,
    // which therefore appears once.
    auto rules = ParseSingleRuleContent(
        R"([{"id": "first", "name": "a \"quoted\", [bracketed] {name}\\"}, )" + nested(depth) +
        R"(, [[[[1]]]], {"id": "last", "inspection": [{"os": []}]}])");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].Id, "first");
    EXPECT_EQ(rules[0].Name, R"(a "quoted", [bracketed] {name}\)");
    EXPECT_EQ(rules[1].Id, "last");
    ASSERT_TRUE(rules[1].Inspection.has_value());
    EXPECT_EQ(rules[1].Inspection->size(), 1u);
    EXPECT_TRUE(
        log.Contains("Parse rule content failed! rule 1 of the set (counted from 0) nests "
                     "deeper than 64 levels and is left out"));
    EXPECT_EQ(log.Count("nests deeper than"), 1u);
  }
  // A set that is not a list, or not well-formed, still gives nothing.
  EXPECT_TRUE(ParseSingleRuleContent(R"({"rules": )" + nested(35) + "}").empty());
  LogCapture log;
  // The set breaks off after the deep rule. Leaving that rule out does not hide the broken text:
  // the parse error is still reported and no rule is returned.
  EXPECT_TRUE(ParseSingleRuleContent("[" + nested(35) + ", {").empty());
  EXPECT_TRUE(log.Contains("Parse rule content failed! [json.exception.parse_error"));
}

TEST_F(EngineTest, ItemCheckDispatchAndResult) {
  Answer("check", "ok");
  Rule rule = ruleFromJson(R"({"id": "R1", "inspection": [{"os": ["windows_*_*"],
      "match": {"script": "check", "operator": "=", "value": "$[!param0]"}}]})");
  // This rule gets an id that begins like a software check, to show further down that the built-in
  // checker is chosen before the rule store is asked.
  Rule shadow = rule;
  shadow.Id = "0312";
  engine_.Rules().PublishRules({rule, shadow});

  model::Item item;
  item.Name = "rule item";
  item.RuleId = "R1";
  // The parameter becomes the value the output is compared with. The script answers "ok" both
  // times, so changing the parameter to "different" is what turns the result to false.
  item.Param = {"ok"};
  LogCapture log;
  DoBaselineItemCheck(item, options_);
  EXPECT_TRUE(item.Result);
  EXPECT_TRUE(log.Contains("Baseline Item [rule item] test finish, Result is: \xE2\x9C\x85 Pass"));

  item.Param = {"different"};
  DoBaselineItemCheck(item, options_);
  EXPECT_FALSE(item.Result);
  EXPECT_TRUE(log.Contains("Result is: \xE2\x9D\x8C Fail"));

  // Unknown rule: the result stays as it was.
  model::Item unknown;
  unknown.RuleId = "R9";
  // Set to true beforehand, because a result left alone could not be told from a failed check if
  // it started as false.
  unknown.Result = true;
  DoBaselineItemCheck(unknown, options_);
  EXPECT_TRUE(unknown.Result);
  EXPECT_TRUE(log.Contains("[item check] No rules found by id: R9"));

  // "03..." goes to the software checker even when a rule has that id.
  ClearScripts();
  fakes_.process.ClearCommands();
  model::Item software;
  software.RuleId = "0312";
  // Here the true value works the other way round: it has to turn to false, which proves that the
  // software checker ran and stored its answer in the item.
  software.Result = true;
  DoBaselineItemCheck(software, options_);
  EXPECT_FALSE(software.Result);  // no parameter: invalid check item
  EXPECT_TRUE(Scripts().empty());
  EXPECT_TRUE(log.Contains("[item check] Got custom check function, doing custom check"));
  EXPECT_TRUE(log.Contains("Invalid software check item, no check item info, return false"));

  // One character is no prefix: the rule store decides.
  model::Item short_id;
  short_id.RuleId = "0";
  DoBaselineItemCheck(short_id, options_);
  EXPECT_TRUE(log.Contains("[item check] No rules found by id: 0"));
}

TEST_F(EngineTest, ResultWrittenBackOnlyToTheSameItem) {
  model::Item a;
  a.RuleId = "A";
  a.Name = "a";
  // The two items differ only in their rule id, so the refused write at index 1 shows that the id
  // is compared and not just the position. This keeps a late result from landing on another item
  // after the list has been replaced.
  model::Item b = a;
  b.RuleId = "B";
  state::BaselineItems.Set({a, b});
  model::Item checked = a;
  checked.Result = true;
  EXPECT_TRUE(StoreItemResult(0, checked));
  EXPECT_FALSE(StoreItemResult(1, checked));  // another item at that index
  EXPECT_FALSE(StoreItemResult(5, checked));  // past the end
  auto items = state::BaselineItems.Get();
  EXPECT_TRUE(items[0].Result);
  EXPECT_FALSE(items[1].Result);
  state::BaselineItems.Set({});
}

TEST_F(EngineTest, ConcurrentChecksOfTheSameListDoNotRace) {
  Answer("check", "ok");
  engine_.Rules().PublishRules({ruleFromJson(R"({"id": "R", "inspection": [{"os":
      ["windows_*_*"], "match": {"script": "check", "operator": "=", "value": "ok"}}]})")});
  std::vector<model::Item> list(8);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].RuleId = "R";
    list[i].Name = "item " + std::to_string(i);
  }
  state::BaselineItems.Set(list);
  logger::SetLevel(logger::Level::kError);
  // Each thread walks a copy of the list of its own, but both write their results to the same
  // stored entries and use the same engine. As both arrive at true, the final state does not
  // depend on which one stores last.
  auto run = [this] {
    auto snapshot = SnapshotItems();
    for (size_t i = 0; i < snapshot.size(); ++i) CheckListItem(i, snapshot[i], options_);
  };
  std::thread t1(run), t2(run);
  // Readers while the checks write.
  for (int i = 0; i < 100; ++i) (void)state::BaselineItems.Get();
  t1.join();
  t2.join();
  logger::SetLevel(logger::Level::kInfo);
  for (const auto& item : state::BaselineItems.Get()) EXPECT_TRUE(item.Result) << item.Name;
  state::BaselineItems.Set({});
}

// The first check after a policy arrives goes through the whole list unless the service stops:
// then the script running is ended, no later item is checked and no result is stored.
TEST_F(EngineTest, CheckOfTheWholeListEndsAtTheOwnersStop) {
  std::vector<std::string> reached;
  std::stop_source owner;
  // Replaces the fixture's table. The first script answers normally; the second asks for the stop
  // while it is running and returns as stopped, just as a runner that was interrupted would.
  fakes_.process.SetHandler([&](const platform::Command& cmd) -> Result<platform::ProcessOutput> {
    reached.push_back(*cmd.raw_tail);
    platform::ProcessOutput out;
    if (reached.size() == 2) {
      owner.request_stop();
      out.stopped = true;
    } else {
      out.exit_code = 0;
      out.out = "ok";
    }
    return out;
  });
  engine_.Rules().PublishRules({ruleFromJson(R"({"id": "R", "inspection": [{"os": ["windows_*_*"],
      "match": {"script": "check", "operator": "=", "value": "ok"}}]})")});
  std::vector<model::Item> list(4);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].RuleId = "R";
    list[i].Name = "item " + std::to_string(i);
  }
  state::BaselineItems.Set(list);
  logger::SetLevel(logger::Level::kError);
  // The token has to be in the options before the check starts, since it travels to the scripts
  // through them.
  options_.stop = owner.get_token();
  CheckAllBaselineItems(options_);
  logger::SetLevel(logger::Level::kInfo);
  EXPECT_EQ(reached.size(), 2u);  // the third and fourth never start
  const auto items = state::BaselineItems.Get();
  // The first item finished before the stop, so its result is kept. The others started as false,
  // so it is the count of scripts reached that shows the last two were not checked.
  EXPECT_TRUE(items[0].Result);
  for (size_t i = 1; i < items.size(); ++i) EXPECT_FALSE(items[i].Result) << i;
  state::BaselineItems.Set({});
}

// The real command interpreter of this host: a script that outlives the limit is ended and fails.
TEST(ScriptTimeLimitTest, RealScriptIsEndedAndFails) {
  CheckOptions options;
  // The limit is far below the 20 seconds the script sleeps. The bound of 10 seconds further down
  // lies between them, which leaves room for a slow machine but not for the script to run to its
  // end.
  options.script_timeout = std::chrono::milliseconds(300);
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      checkMatchField(Match{"echo started; sleep 20; echo done", "", "contains"}, options));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_TRUE(log.Contains("exceeded the time limit of 300 ms"));
  // A quick script under the same limit runs normally through /bin/sh.
  EXPECT_TRUE(checkMatchField(Match{"printf '%s' \"$((6 * 7))\"", "42", "="}, options));
}

// The caller's limit reaches every script a check or repair runs, nested ones and the software
// query included; without options a script gets the configured limit.
TEST_F(EngineTest, EveryScriptRunsUnderTheCallersTimeLimit) {
  Answer("a", "yes");
  Answer("b", "yes");
  Answer("fix", "");
  const std::optional<std::chrono::milliseconds> limit = std::chrono::milliseconds(1234);
  options_.script_timeout = *limit;
  // The script b sits in a "should" inside a "must", so it gets the limit only if the options are
  // handed down through each level.
  Rule rule = ruleFromJson(R"({"id": "T", "inspection": [{"os": ["windows_*_*"],
      "bool": {"must": [{"match": {"script": "a", "operator": "=", "value": "yes"}},
                        {"bool": {"should": [{"match": {"script": "b", "operator": "=",
                                                        "value": "yes"}}]}}]}}],
      "repair": [{"os": ["windows_*_*"], "script": "fix"}]})");
  EXPECT_TRUE(checkRule(rule, options_));
  engine_.Rules().PublishRules({rule});
  model::Item item;
  item.RuleId = "T";
  item.Repair = 1;
  DoOneClickRepair(item, options_);
  // The repair adds "fix" and nothing else: it does not run the inspection scripts again.
  EXPECT_EQ(Scripts(), (std::vector<std::string>{"a", "b", "fix"}));
  // The parentheses matter: this is a vector of three copies of the limit, one for each script.
  EXPECT_EQ(Timeouts(), std::vector(3, limit));

  fakes_.process.ClearCommands();
  model::Item software;
  software.RuleId = "03001";
  software.Param = {R"({"soft_name": "x", "publisher": "y"})"};
  DoBaselineItemCheck(software, options_);
  auto commands = fakes_.process.Commands();
  // The fixture's handler refuses this command because it is not a "/c" call, but the fake host
  // records it all the same, and the recorded limit is what counts here.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].program, "powershell.exe");
  EXPECT_EQ(commands[0].timeout, limit);

  ClearScripts();
  EXPECT_EQ(getCmdResult("a"), "yes");
  EXPECT_EQ(Timeouts(), std::vector{std::optional(checker::ScriptTimeout())});
}

// The owner's stop reaches every script a check or repair runs: the one running is ended, no
// later one starts, and the check leaves the stored result as it was.
TEST_F(EngineTest, OwnersStopEndsTheRunningScriptAndStartsNoOther) {
  std::stop_source owner;
  options_.stop = owner.get_token();
  std::vector<std::string> reached;
  fakes_.process.SetHandler([&](const platform::Command& cmd) -> Result<platform::ProcessOutput> {
    reached.push_back(*cmd.raw_tail);
    owner.request_stop();  // the service stops while this script runs: the runner ends it
    platform::ProcessOutput ended;
    ended.stopped = true;
    return ended;
  });
  Rule rule = ruleFromJson(R"({"id": "S", "inspection": [{"os": ["windows_*_*"],
      "bool": {"must": [{"match": {"script": "a", "operator": "contains", "value": ""}},
                        {"match": {"script": "b", "operator": "contains", "value": ""}}]}}],
      "repair": [{"os": ["windows_*_*"], "script": "fix"}]})");
  engine_.Rules().PublishRules({rule});
  model::Item item;
  item.RuleId = "S";
  item.Repair = 1;
  // Stored as true so that a wrongly saved failure would show. The returned copy says false, while
  // the stored item keeps true.
  item.Result = true;
  state::BaselineItems.Set({item});
  LogCapture log;
  model::Item checked = CheckListItem(0, item, options_);
  EXPECT_FALSE(checked.Result);
  EXPECT_TRUE(state::BaselineItems.Get()[0].Result);  // nothing was found out
  EXPECT_EQ(reached, std::vector<std::string>{"a"});
  EXPECT_TRUE(log.Contains("Inspecting command was ended by the service's stop: a"));
  EXPECT_TRUE(log.Contains("[Match]: script was ended by the service's stop, return false"));

  // After the stop, repairs and the built-in checkers start nothing either.
  item.Result = false;
  DoOneClickRepair(item, options_);
  model::Item software;
  software.RuleId = "03001";
  software.Param = {R"({"soft_name": "x", "publisher": "y"})"};
  EXPECT_FALSE(SoftwareChecker(software, options_));
  EXPECT_EQ(reached, std::vector<std::string>{"a"});
  // A default token never reports a stop, so this proves that the owner's token was attached to
  // each command.
  for (const auto& command : fakes_.process.Commands()) {
    EXPECT_TRUE(command.stop.stop_requested()) << command.program;
  }
  // Four commands were handed to the runner but the handler was reached once. "must" goes on to b
  // after a has failed, and the repair and the query are still passed on; a command whose stop is
  // already requested is recorded without being run.
  EXPECT_EQ(fakes_.process.Commands().size(), 4u);  // a, b, fix, the software query
  state::BaselineItems.Set({});
}

}  // namespace
}  // namespace brim::baseline
