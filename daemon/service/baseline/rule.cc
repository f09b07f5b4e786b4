/*
 * Turns baseline rules into records from JSON text and back. Reading parses the text leniently,
 * then walks it with small functions that each fill one kind of record through a shared Reader. A
 * value of the wrong type is noted on that Reader and reading goes on, so it is the entry points
 * that decide what a problem costs: a single rule returns an error, a rule set logs it and keeps
 * what was read, a logic item yields nothing. Logic items stay raw JSON inside a Bool until they
 * are converted, one level at a time.
 */
#include "daemon/service/baseline/rule.h"

#include "daemon/logger/logger.h"
#include "daemon/service/baseline/checker/lenient_json.h"
#include "daemon/service/common/utils/json_depth.h"

namespace brim::baseline {
namespace {

using lenient::Reader;
using nlohmann::json;

// Keeps an absent list apart from an empty one: absent is written as null, empty as []. The
// readers below turn null back into absent, so the difference survives a round trip.
json listOrNull(const std::optional<std::vector<json>>& list) {
  if (!list) return nullptr;
  return json(*list);
}

json matchToJson(const Match& m) {
  // nlohmann builds an object from such a list only because each inner pair starts with a string;
  // an element of another shape would turn the whole value into an array.
  return json{{"script", m.Script}, {"value", m.Value}, {"operator", m.Operator}};
}

json boolToJson(const Bool& b) {
  return json{{"must", listOrNull(b.Must)}, {"should", listOrNull(b.Should)}};
}

void readMatch(Reader& r, const json& o, Match& m) {
  r.Text(o, "script", m.Script);
  r.Text(o, "value", m.Value);
  r.Text(o, "operator", m.Operator);
}

// Null clears the field, while a value that is not a list is noted as a problem and leaves the
// field as it was.
void readLogicList(Reader& r, const json& o, std::string_view name,
                   std::optional<std::vector<json>>& field) {
  r.ForKey(o, name, [&](const json& v) {
    if (v.is_null()) {
      field.reset();
      return;
    }
    if (!v.is_array()) {
      r.Fail("cannot read " + std::string(v.type_name()) + " into list \"" + std::string(name) +
             "\"");
      return;
    }
    std::vector<json> items;
    for (const auto& e : v) {
      if (e.is_object() || e.is_null()) {
        // Elements that are not objects become empty objects instead of being skipped, so count
        // and order are kept: [{...}, null, 7] gives three items, and only the 7 is noted as a
        // problem.
        items.push_back(e.is_null() ? json::object() : e);
      } else {
        r.Fail("cannot read " + std::string(e.type_name()) + " as a logic item of \"" +
               std::string(name) + "\"");
        items.push_back(json::object());
      }
    }
    field = std::move(items);
  });
}

void readBool(Reader& r, const json& o, Bool& b) {
  readLogicList(r, o, "must", b.Must);
  readLogicList(r, o, "should", b.Should);
}

// An optional record: null leaves it absent; an object is read into it; anything else is a type
// problem and is skipped.
template <typename T, typename F>
void readOptionalRecord(Reader& r, const json& o, std::string_view name, std::optional<T>& field,
                        F&& fill) {
  r.ForKey(o, name, [&](const json& v) {
    if (v.is_null()) {
      field.reset();
      return;
    }
    if (!v.is_object()) {
      r.Fail("cannot read " + std::string(v.type_name()) + " into \"" + std::string(name) + "\"");
      return;
    }
    // Filled apart from the field and moved in afterwards, so nothing of an earlier value mixes
    // with the new one.
    T record;
    fill(r, v, record);
    field = std::move(record);
  });
}

// An optional list of records; elements that are not objects read as empty records.
template <typename T, typename F>
void readRecordList(Reader& r, const json& o, std::string_view name,
                    std::optional<std::vector<T>>& field, F&& fill) {
  r.ForKey(o, name, [&](const json& v) {
    if (v.is_null()) {
      field.reset();
      return;
    }
    if (!v.is_array()) {
      r.Fail("cannot read " + std::string(v.type_name()) + " into list \"" + std::string(name) +
             "\"");
      return;
    }
    std::vector<T> list;
    for (const auto& e : v) {
      T record;
      if (e.is_object()) {
        fill(r, e, record);
      } else if (!e.is_null()) {
        r.Fail("cannot read " + std::string(e.type_name()) + " as an element of \"" +
               std::string(name) + "\"");
      }
      // Runs for every element, whatever its type, so positions in the list match those in the
      // JSON. A null becomes an empty record without a problem being noted.
      list.push_back(std::move(record));
    }
    field = std::move(list);
  });
}

// The two optional records are read independently, so an inspection may carry a match, a bool,
// both or neither.
void readInspection(Reader& r, const json& o, Inspection& in) {
  r.TextList(o, "os", in.Os);
  readOptionalRecord(r, o, "match", in.Match, readMatch);
  readOptionalRecord(r, o, "bool", in.Bool, readBool);
}

void readRepair(Reader& r, const json& o, Repair& rep) {
  r.TextList(o, "os", rep.Os);
  r.Text(o, "script", rep.Script);
}

void readRule(Reader& r, const json& o, Rule& rule) {
  r.Text(o, "id", rule.Id);
  r.Text(o, "description", rule.Description);
  r.Text(o, "name", rule.Name);
  r.Text(o, "group", rule.Group);
  r.Text(o, "subgroup", rule.Subgroup);
  readRecordList(r, o, "inspection", rule.Inspection, readInspection);
  readRecordList(r, o, "repair", rule.Repair, readRepair);
}

// Stricter than reading a rule: one noted problem discards the whole record, so {"must": 5} gives
// no Bool at all rather than one without a list.
template <typename T, typename F>
std::optional<T> convert(const json& value, F&& fill) {
  // Written back to text and read again, as any JSON object of the right form converts.
  std::string error;
  auto doc = lenient::Parse(value.dump(), &error);
  if (!doc || !doc->is_object()) return std::nullopt;
  Reader r;
  T record;
  fill(r, *doc, record);
  if (r.error()) return std::nullopt;
  return record;
}

}  // namespace

json RuleToJson(const Rule& rule) {
  json inspections = nullptr;
  if (rule.Inspection) {
    inspections = json::array();
    for (const auto& in : *rule.Inspection) {
      // The explicit json(nullptr) gives both branches of the conditional the same type.
      inspections.push_back(json{{"os", in.Os},
                                 {"match", in.Match ? matchToJson(*in.Match) : json(nullptr)},
                                 {"bool", in.Bool ? boolToJson(*in.Bool) : json(nullptr)}});
    }
  }
  json repairs = nullptr;
  if (rule.Repair) {
    repairs = json::array();
    for (const auto& rep : *rule.Repair) {
      repairs.push_back(json{{"os", rep.Os}, {"script", rep.Script}});
    }
  }
  return json{{"id", rule.Id},       {"description", rule.Description}, {"name", rule.Name},
              {"group", rule.Group}, {"subgroup", rule.Subgroup},       {"inspection", inspections},
              {"repair", repairs}};
}

Result<Rule> ParseRule(std::string_view text, Rule* partial) {
  std::string error;
  auto doc = lenient::Parse(text, &error);
  if (!doc) return MakeError(error);
  if (!doc->is_object())
    return MakeError(std::string("cannot read ") + doc->type_name() + " as a rule");
  Reader r;
  Rule rule;
  readRule(r, *doc, rule);
  // Must come before the error test, since the caller wants the readable part precisely when there
  // is an error. Malformed text or a value that is not an object returns earlier and leaves
  // `partial` untouched.
  if (partial) *partial = rule;
  if (r.error()) return MakeError(*r.error());
  return rule;
}

std::vector<Rule> ParseSingleRuleContent(std::string_view text) {
  std::vector<Rule> rules;
  std::string error;
  // One rule that nests too deeply is left out; the rest of the set is kept.
  std::vector<size_t> dropped;
  auto doc = lenient::ParseList(text, &error, &dropped);
  if (!doc) {
    logger::ErrorIn(logger::Subsystem::kBaseline, "Parse rule content failed! " + error);
    return rules;
  }
  for (size_t index : dropped) {
    logger::ErrorIn(logger::Subsystem::kBaseline, "Parse rule content failed! rule ", index,
                    " of the set (counted from 0) nests deeper than ", utils::kMaxJsonNesting,
                    " levels and is left out");
  }
  if (!doc->is_array()) {
    logger::ErrorIn(logger::Subsystem::kBaseline,
                    std::string("Parse rule content failed! cannot read ") + doc->type_name() +
                        " as a list of rules");
    return rules;
  }
  // One Reader serves the whole set, so type problems lead to a single log entry after the loop,
  // not one for each rule.
  Reader r;
  for (const auto& element : *doc) {
    // Unlike the lists inside a rule, an element that is not an object adds nothing here: [{"id":
    // "a"}, null, 7] gives one rule. The null is passed over silently and the 7 is noted.
    if (!element.is_object()) {
      if (!element.is_null()) {
        r.Fail("cannot read " + std::string(element.type_name()) + " as a rule");
      }
      continue;
    }
    Rule rule;
    readRule(r, element, rule);
    rules.push_back(std::move(rule));
  }
  if (r.error())
    logger::ErrorIn(logger::Subsystem::kBaseline, "Parse rule content failed! " + *r.error());
  return rules;
}

std::optional<Match> convertLogicItemToMatch(const nlohmann::json& value) {
  return convert<Match>(value, readMatch);
}

std::optional<Bool> convertLogicItemToBool(const nlohmann::json& value) {
  return convert<Bool>(value, readBool);
}

}  // namespace brim::baseline
