// Lenient reading of JSON objects into plain records: keys matched without regard to case,
// unknown keys ignored, a value of the wrong type skipped (the first such problem is kept as the
// error), JSON null leaving the field as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brim::baseline::lenient {

class Reader {
 public:
  // The first type problem met, if any.
  const std::optional<std::string>& error() const { return error_; }
  void Fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

  // Calls `apply(value)` for every key of `object` equal to `name` without regard to case, in
  // the object's order, so a later spelling wins.
  template <typename F>
  void ForKey(const nlohmann::json& object, std::string_view name, F&& apply) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (EqualsIgnoreCase(it.key(), name)) apply(it.value());
    }
  }

  void Text(const nlohmann::json& object, std::string_view name, std::string& field);
  void Int64(const nlohmann::json& object, std::string_view name, int64_t& field);
  void Bool(const nlohmann::json& object, std::string_view name, bool& field);
  // null or absent: the list stays as it was (absent when it was); a list element of the wrong
  // type reads as empty text.
  void TextList(const nlohmann::json& object, std::string_view name,
                std::optional<std::vector<std::string>>& field);
  void TextList(const nlohmann::json& object, std::string_view name,
                std::vector<std::string>& field);

  static bool EqualsIgnoreCase(std::string_view a, std::string_view b);

 private:
  std::optional<std::string> error_;
};

// Parses `text` as JSON; nullopt (and `error`) when it is not well-formed or nests too deeply.
std::optional<nlohmann::json> Parse(std::string_view text, std::string* error);

// Parses `text` as a JSON list whose elements that nest too deeply are left out, their
// positions (from 0) added to `dropped`; the rest of the list is kept. Text that is not
// well-formed, or whose top level is not a list and nests too deeply: nullopt and `error`.
std::optional<nlohmann::json> ParseList(std::string_view text, std::string* error,
                                        std::vector<size_t>* dropped);

}  // namespace brim::baseline::lenient
