#include "daemon/service/baseline/checker/lenient_json.h"

#include <cmath>
#include <string>

#include "daemon/service/common/utils/json_depth.h"
#include "platform/strings.h"

namespace brim::baseline::lenient {

bool Reader::EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return platform::EqualsIgnoreCase(a, b);
}

void Reader::Text(const nlohmann::json& object, std::string_view name, std::string& field) {
  ForKey(object, name, [&](const nlohmann::json& v) {
    if (v.is_null()) return;
    if (!v.is_string()) {
      Fail("cannot read " + std::string(v.type_name()) + " into text field \"" + std::string(name) +
           "\"");
      return;
    }
    field = v.get<std::string>();
  });
}

void Reader::Int64(const nlohmann::json& object, std::string_view name, int64_t& field) {
  ForKey(object, name, [&](const nlohmann::json& v) {
    if (v.is_null()) return;
    if (v.is_number_integer()) {
      // The library holds non-negative integers as unsigned. Without this test 9223372036854775808
      // would turn into a negative number.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        Fail("number out of range for field \"" + std::string(name) + "\"");
        return;
      }
      field = v.get<int64_t>();
      return;
    }
    // A number written as 1.0 or 1e3 is held as floating point, so it is refused even though its
    // value is whole.
    Fail("cannot read " + std::string(v.is_number_float() ? "fraction" : v.type_name()) +
         " into integer field \"" + std::string(name) + "\"");
  });
}

void Reader::Bool(const nlohmann::json& object, std::string_view name, bool& field) {
  ForKey(object, name, [&](const nlohmann::json& v) {
    if (v.is_null()) return;
    if (!v.is_boolean()) {
      Fail("cannot read " + std::string(v.type_name()) + " into boolean field \"" +
           std::string(name) + "\"");
      return;
    }
    field = v.get<bool>();
  });
}

void Reader::TextList(const nlohmann::json& object, std::string_view name,
                      std::optional<std::vector<std::string>>& field) {
  ForKey(object, name, [&](const nlohmann::json& v) {
    if (v.is_null()) {
      // Null clears the list, whereas an absent key leaves the field as it was.
      field.reset();
      return;
    }
    if (!v.is_array()) {
      Fail("cannot read " + std::string(v.type_name()) + " into list field \"" + std::string(name) +
           "\"");
      return;
    }
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        if (!e.is_null()) {
          Fail("cannot read " + std::string(e.type_name()) + " into text element of \"" +
               std::string(name) + "\"");
        }
        // A null or wrong element still takes a place as empty text, so the later elements keep
        // their positions: ["a",null,"b"] gives three entries.
        list.emplace_back();
      }
    }
    field = std::move(list);
  });
}

void Reader::TextList(const nlohmann::json& object, std::string_view name,
                      std::vector<std::string>& field) {
  std::optional<std::vector<std::string>> read;
  bool seen = false;
  // This first pass only finds out whether the key is there, because `read` is empty for an absent
  // key and for null alike. Absent must keep the field's old value, while null must empty it.
  ForKey(object, name, [&](const nlohmann::json&) { seen = true; });
  if (!seen) return;
  TextList(object, name, read);
  field = read.value_or(std::vector<std::string>{});
}

namespace {

std::string tooDeep() {
  return "JSON nests deeper than " + std::to_string(utils::kMaxJsonNesting) + " levels";
}

}  // namespace

std::optional<nlohmann::json> Parse(std::string_view text, std::string* error) {
  // Logic items are copied and walked recursively; bound their depth before they exist.
  if (utils::JsonNestingDepth(text) > utils::kMaxJsonNesting) {
    if (error) *error = tooDeep();
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::optional<nlohmann::json> ParseList(std::string_view text, std::string* error,
                                        std::vector<size_t>* dropped) {
  if (utils::JsonNestingDepth(text) <= utils::kMaxJsonNesting) return Parse(text, error);
  // Checked whole without building anything (the check does not recurse), then cut into its
  // top-level elements, each read on its own under the depth bound.
  if (!nlohmann::json::accept(text.begin(), text.end())) {
    // The reader's own error, which it finds before it builds deeper than this text goes.
    try {
      const auto unread = nlohmann::json::parse(text.begin(), text.end());
      (void)unread;
    } catch (const nlohmann::json::exception& e) {
      if (error) *error = e.what();
    }
    return std::nullopt;
  }
  if (text[text.find_first_not_of(" \t\r\n")] != '[') {
    if (error) *error = tooDeep();
    return std::nullopt;
  }
  auto list = nlohmann::json::array();
  const auto elements = utils::TopLevelElements(text);
  for (size_t index = 0; index < elements.size(); ++index) {
    if (auto value = Parse(elements[index], nullptr)) {
      list.push_back(std::move(*value));
    } else if (dropped) {
      dropped->push_back(index);
    }
  }
  return list;
}

}  // namespace brim::baseline::lenient
