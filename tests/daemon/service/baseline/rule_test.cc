#include <gtest/gtest.h>

#include "daemon/service/baseline/rule.h"
#include "daemon/service/baseline/rule_store.h"
#include "tests/daemon/service/baseline/cipher_util.h"
#include "tests/support/log_capture.h"

namespace brim::baseline {
namespace {

using testsupport::Encipher;
using testsupport::LogCapture;

// Sixteen characters, the length Decrypt works with here; the tests below show 5, 11 and 24 being
// refused.
constexpr char kKey[] = "Test0Key1Rule2Ab";

class RuleStoreTest : public ::testing::Test {
 protected:
  RuleStore store_;
};

// Rule a1 mixes the case of its keys and adds an unknown one; a2 and a3 set an empty list against
// null, which reads like a missing key.
TEST(LenientDecoderTest, KeysAnyCaseUnknownIgnoredAbsentVersusEmpty) {
  auto rules = ParseSingleRuleContent(R"([
    {"ID": "a1", "Name": "First", "GROUP": "g", "subGroup": "s", "extra": {"x": 1},
     "Inspection": [{"OS": ["windows_*_*"], "Match": {"Script": "echo 1", "VALUE": "1",
                                                       "Operator": "="}}]},
    {"id": "a2", "repair": []},
    {"id": "a3", "repair": null, "inspection": null}
  ])");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].Id, "a1");
  EXPECT_EQ(rules[0].Name, "First");
  EXPECT_EQ(rules[0].Group, "g");
  EXPECT_EQ(rules[0].Subgroup, "s");
  ASSERT_TRUE(rules[0].Inspection.has_value());
  ASSERT_EQ(rules[0].Inspection->size(), 1u);
  const auto& in = (*rules[0].Inspection)[0];
  EXPECT_EQ(in.Os, std::vector<std::string>{"windows_*_*"});
  ASSERT_TRUE(in.Match.has_value());
  EXPECT_EQ(*in.Match, (Match{"echo 1", "1", "="}));
  EXPECT_FALSE(in.Bool.has_value());
  EXPECT_FALSE(rules[0].Repair.has_value());  // key missing: absent

  ASSERT_TRUE(rules[1].Repair.has_value());  // "repair": [] is an empty list, not absent
  EXPECT_TRUE(rules[1].Repair->empty());
  EXPECT_FALSE(rules[2].Repair.has_value());
  EXPECT_FALSE(rules[2].Inspection.has_value());
}

// Three values have the wrong type: a numeric name, a string where os needs a list, and a numeric
// match value. Those fields keep their defaults while their siblings and the next rule still
// decode.
TEST(LenientDecoderTest, WrongTypedValueSkippedRestKept) {
  LogCapture log;
  auto rules = ParseSingleRuleContent(R"([
    {"id": "b1", "name": 42, "description": "kept",
     "inspection": [{"os": "windows_*_*", "match": {"script": "s", "value": 7}}],
     "repair": [{"os": ["windows_*_*"], "script": "fix"}]},
    {"id": "b2", "name": "second"}
  ])");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Name, "");
  EXPECT_EQ(rules[0].Description, "kept");
  ASSERT_TRUE(rules[0].Inspection.has_value());
  const auto& in = (*rules[0].Inspection)[0];
  EXPECT_TRUE(in.Os.empty());
  ASSERT_TRUE(in.Match.has_value());
  EXPECT_EQ(in.Match->Script, "s");
  EXPECT_EQ(in.Match->Value, "");
  ASSERT_TRUE(rules[0].Repair.has_value());
  EXPECT_EQ((*rules[0].Repair)[0].Script, "fix");
  EXPECT_EQ(rules[1].Name, "second");
  // The three mismatches share one log line: the failure is reported once per text, not once per
  // field.
  EXPECT_EQ(log.Count("Parse rule content failed! "), 1u);
}

TEST(LenientDecoderTest, MalformedOrWrongTopLevelGivesNothing) {
  // The last two texts are valid JSON, but their top level is not an array, so they fail just as
  // the broken ones do.
  for (const char* text : {"", "[{", "{\"id\": \"x\"}", "42"}) {
    SCOPED_TRACE(text);
    LogCapture log;
    EXPECT_TRUE(ParseSingleRuleContent(text).empty());
    EXPECT_TRUE(log.Contains("Parse rule content failed! "));
  }
}

TEST(LenientDecoderTest, LogicItemsStayGenericAndConvertOnDemand) {
  auto rules = ParseSingleRuleContent(R"([{"id": "c1", "inspection": [{"os": [], "bool": {
      "must": [{"match": {"script": "a", "operator": "=", "value": "1"}, "note": "ignored"},
               {"bool": {"should": []}}]}}]}])");
  ASSERT_EQ(rules.size(), 1u);
  const auto& b = (*rules[0].Inspection)[0].Bool;
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->Must.has_value());
  // "should" is missing at this level and hence absent, unlike the nested bool below, whose empty
  // "should" list is present.
  EXPECT_FALSE(b->Should.has_value());
  ASSERT_EQ(b->Must->size(), 2u);
  // The caller picks the "match" member out of the generic item, so the neighbouring "note" does
  // not reach the conversion.
  auto m = convertLogicItemToMatch((*b->Must)[0]["match"]);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Match{"a", "1", "="}));
  auto nested = convertLogicItemToBool((*b->Must)[1]["bool"]);
  ASSERT_TRUE(nested.has_value());
  ASSERT_TRUE(nested->Should.has_value());
  EXPECT_TRUE(nested->Should->empty());

  // Conversion is stricter than decoding a rule list: one wrong-typed member rejects the whole
  // item, while an empty object still converts, with its fields at their defaults.
  EXPECT_FALSE(convertLogicItemToMatch(nlohmann::json("text")).has_value());
  EXPECT_FALSE(convertLogicItemToMatch(nlohmann::json::array()).has_value());
  EXPECT_FALSE(convertLogicItemToMatch(nlohmann::json{{"script", 3}}).has_value());
  EXPECT_TRUE(convertLogicItemToMatch(nlohmann::json::object()).has_value());
  EXPECT_FALSE(convertLogicItemToBool(nlohmann::json{{"must", "x"}}).has_value());
}

// Absent members are written as null, and null reads back as absent; that is what lets the final
// equality hold.
TEST(LenientDecoderTest, JsonFormRoundTrips) {
  Rule rule;
  rule.Id = "r";
  rule.Name = "n";
  rule.Inspection = std::vector<Inspection>{
      Inspection{{"windows_10_64"}, Match{"echo \"x\"", "x", "contains"}, std::nullopt}};
  auto j = RuleToJson(rule);
  EXPECT_TRUE(j["repair"].is_null());
  EXPECT_TRUE(j["inspection"][0]["bool"].is_null());
  auto back = ParseRule(j.dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, rule);
}

TEST(DecryptTest, Cases) {
  const std::string key = kKey;
  // One block whose last byte is 3: exactly three bytes go, whatever the two before hold.
  std::string block = "0123456789abc";
  // Thirteen characters plus these three bytes fill one 16-byte block. Passing false to Encipher
  // keeps it from adding padding, so the last byte is the one chosen here.
  block += '\x7f';
  block += '\x00';
  block += '\x03';
  auto three = Decrypt(Encipher(block, key, false), key);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(*three, "0123456789abc");

  // A last byte of 0 drops nothing.
  std::string zero(15, 'z');
  zero += '\0';
  auto kept = Decrypt(Encipher(zero, key, false), key);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, zero);

  // Ordinary PKCS#7, a whole block of padding included.
  EXPECT_EQ(Decrypt(Encipher("[]", key), key).value_or("?"), "[]");
  // Sixteen data bytes gain a second block of sixteen bytes valued 16, which Decrypt removes
  // again. On failure value_or gives "?", a plain mismatch.
  EXPECT_EQ(Decrypt(Encipher(std::string(16, 'a'), key), key).value_or("?"), std::string(16, 'a'));

  struct Bad {
    const char* what;
    std::string cipher;
    std::string key;
  };
  std::string too_big(15, 'q');
  too_big += '\x20';  // 32 > 16 bytes of data
  // Rows reach different checks: 20 bytes decode from base64 but are no multiple of 16, and the
  // 5-byte and 24-byte keys are refused although the cipher text is good.
  const std::vector<Bad> bad = {
      {"last byte larger than the data", Encipher(too_big, key, false), key},
      {"empty cipher text", "", key},
      {"not whole blocks", testsupport::Base64(std::string(20, 'x')), key},
      {"bad base64", "@@@@", key},
      {"short key", Encipher("[]", key), "short"},
      {"24-byte key", Encipher("[]", key), std::string(24, 'k')},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    auto r = Decrypt(b.cipher, b.key);
    EXPECT_FALSE(r.ok());
  }
}

TEST_F(RuleStoreTest, LoadsPublishesAndLogsCount) {
  LogCapture log;
  const std::string set =
      R"([{"id": "x", "name": "first"}, {"id": "y"}, {"id": "x", "name": "later"}])";
  ParseEncryptedRuleFrom(store_, Encipher(set, kKey), kKey);
  auto store = store_.Published();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 2u);
  ASSERT_TRUE(store_.FindRule("x").has_value());
  EXPECT_EQ(store_.FindRule("x")->Name, "later");
  EXPECT_FALSE(store_.FindRule("z").has_value());
  EXPECT_TRUE(log.Contains("[WARN] [ParseEncryptedRule]: Parse  2 encrypted rules!"));
}

TEST_F(RuleStoreTest, EmptyArrayAndFailuresLeaveAnEmptyStore) {
  {
    LogCapture log;
    ParseEncryptedRuleFrom(store_, Encipher("[]", kKey), kKey);
    ASSERT_TRUE(store_.Published());
    EXPECT_TRUE(store_.Published()->empty());
    EXPECT_TRUE(log.Contains("[ParseEncryptedRule]: Parse  0 encrypted rules!"));
  }
  store_.UnpublishRules();
  {
    LogCapture log;
    ParseEncryptedRuleFrom(store_, Encipher("[]", kKey), "WrongLength");
    ASSERT_TRUE(store_.Published());
    EXPECT_TRUE(store_.Published()->empty());
    EXPECT_TRUE(log.Contains("[ERRO] [ParseEncryptedRule]: Read encrypted rules error! "));
    EXPECT_TRUE(log.Contains("Parse rule content failed! "));
    EXPECT_TRUE(log.Contains("Parse  0 encrypted rules!"));
  }
}

TEST_F(RuleStoreTest, PublishReplacesTheStoreLoadingAddsToItUnpublishWithdrawsIt) {
  auto named = [](const std::string& id, const std::string& name) {
    Rule r;
    r.Id = id;
    r.Name = name;
    return r;
  };
  EXPECT_EQ(store_.PublishRules({named("a", "first"), named("b", "b"), named("a", "later")}), 2u);
  EXPECT_EQ(store_.FindRule("a")->Name, "later");
  EXPECT_EQ(store_.PublishRules({named("c", "old"), named("e", "e")}), 2u);  // the last set is gone
  EXPECT_FALSE(store_.FindRule("a").has_value());
  RuleStore other;  // another owner's store is its own
  EXPECT_FALSE(other.Published());
  EXPECT_FALSE(other.FindRule("c").has_value());

  LogCapture log;
  ParseEncryptedRuleFrom(store_, Encipher(R"([{"id": "c", "name": "new"}, {"id": "d"}])", kKey),
                         kKey);
  EXPECT_TRUE(log.Contains("Parse  3 encrypted rules!"));
  EXPECT_EQ(store_.FindRule("c")->Name, "new");
  EXPECT_TRUE(store_.FindRule("d").has_value());
  EXPECT_TRUE(store_.FindRule("e").has_value());

  store_.UnpublishRules();
  EXPECT_FALSE(store_.Published());
  EXPECT_FALSE(store_.FindRule("c").has_value());
  EXPECT_EQ(store_.PublishRules({}), 0u);  // an empty set is still a published store
  ASSERT_TRUE(store_.Published());
  EXPECT_TRUE(store_.Published()->empty());
}

TEST_F(RuleStoreTest, BuiltInRuleSetDeciphersWithTheBuildKey) {
  EXPECT_EQ(BuiltinRuleSetKey().size(), 16u);
  // The program carries cipher text only: no rule id appears in clear.
  EXPECT_EQ(BuiltinRuleSetCipherText().find("inspection"), std::string_view::npos);
  auto text = Decrypt(BuiltinRuleSetCipherText(), BuiltinRuleSetKey());
  ASSERT_TRUE(text.ok()) << text.message();
  LogCapture log;
  auto rules = ParseSingleRuleContent(*text);
  EXPECT_GE(rules.size(), 5u);
  EXPECT_FALSE(log.Contains("Parse rule content failed!"));
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.Id);
    EXPECT_FALSE(rule.Id.empty());
    ASSERT_TRUE(rule.Inspection.has_value());
    EXPECT_FALSE(rule.Inspection->empty());
  }
  ParseEncryptedRule(store_);
  ASSERT_TRUE(store_.Published());
  EXPECT_EQ(store_.Published()->size(), rules.size());
}

}  // namespace
}  // namespace brim::baseline
