/*
 * Renders protobuf messages and brimctl's own errors as JSON. ToJson walks a message's descriptor,
 * names the keys with JsonKey and hands values to Scalar, which calls ToJson again for nested
 * messages and EnumName for enums, so no message type needs code of its own. For failures,
 * ErrorFromMessages splits the printed text into error and hint and builds the object with
 * ErrorObject. JsonLine turns a finished value into text.
 */
#include "tools/brimctl/json_out.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "tools/brimctl/errors.h"

namespace brim::ctl {
namespace {

using google::protobuf::FieldDescriptor;

// The cast is needed in these four helpers: the <cctype> functions are undefined for negative
// values, which a plain char can hold for non-ASCII bytes.
bool IsUpper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool IsLower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Empty pieces are kept, so "a__b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char by) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at = text.find(by); at != std::string_view::npos; at = text.find(by, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// "VIOLATION" is "Violation"; a piece with small letters keeps them, its first letter raised.
std::string Capitalised(std::string_view piece) {
  std::string out(piece);
  // A piece without small letters counts as shouting, digits included: "DNS1" becomes "Dns1",
  // while "IPv4" stays as it is.
  const bool shouting = std::none_of(out.begin(), out.end(), [](char c) { return IsLower(c); });
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = i == 0 ? Upper(out[i]) : (shouting ? Lower(out[i]) : out[i]);
  }
  return out;
}

// Reads one value through reflection; `index` matters only for repeated fields and is ignored
// otherwise. The getter must fit the field's C++ type and its repeatedness, because protobuf
// treats a mismatch as a fatal error.
Json Scalar(const google::protobuf::Message& message, const FieldDescriptor* field, int index) {
  const auto* r = message.GetReflection();
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field);
    case FieldDescriptor::CPPTYPE_INT64:
      return repeated ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
    // A float is widened to double, so 0.1f is written as 0.10000000149011612.
    case FieldDescriptor::CPPTYPE_FLOAT:
      return repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field);
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int number = repeated ? r->GetRepeatedEnumValue(message, field, index)
                                  : r->GetEnumValue(message, field);
      // An open enum can hold a number this build has no name for; the number itself is then
      // written instead of a name.
      const auto* known = field->enum_type()->FindValueByNumber(number);
      return known != nullptr ? Json(EnumName(*known)) : Json(number);
    }
    // Covers bytes fields too, whose content need not be UTF-8; JsonLine copes with that when
    // writing.
    case FieldDescriptor::CPPTYPE_STRING:
      return repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ToJson(repeated ? r->GetRepeatedMessage(message, field, index)
                             : r->GetMessage(message, field));
  }
  return nullptr;
}

}  // namespace

// Joins the pieces between underscores: "server_port" becomes "serverPort". Empty pieces are
// skipped, which ignores leading or doubled underscores and makes word[0] below valid.
std::string JsonKey(std::string_view field_name) {
  std::string out;
  bool first = true;
  for (const auto piece : Split(field_name, '_')) {
    if (piece.empty()) continue;
    std::string word(piece);
    if (first) {
      // The leading capitals: one is a word's first letter ("MacAddress"), two an abbreviation
      // ("IPv4", "DNS1"); a longer run before small letters leaves its last one to the next word
      // ("HTTPServer" is "httpServer").
      size_t run = 0;
      while (run < word.size() && IsUpper(word[run])) ++run;
      // For "HTTPServer" the run is 5 and a small letter follows, so 4 letters are lowered. For
      // "DNS1" the run is 3 but a digit follows, so all 3 are lowered, giving "dns1".
      const size_t lowered = run > 2 && run < word.size() && IsLower(word[run]) ? run - 1 : run;
      for (size_t i = 0; i < lowered; ++i) word[i] = Lower(word[i]);
    } else {
      word[0] = Upper(word[0]);
    }
    out += word;
    first = false;
  }
  return out;
}

// Where all values of a type begin with "STATE_", "STATE_LOGGED_IN" becomes "LoggedIn". If one
// value lacks the prefix, it is kept and the result is "StateLoggedIn".
std::string EnumName(const google::protobuf::EnumValueDescriptor& value) {
  const std::string& name = value.name();
  const auto* type = value.type();
  // The prefix is dropped only where every value of the type carries it.
  const auto cut = name.find('_');
  std::string_view rest = name;
  if (cut != std::string::npos) {
    const std::string prefix = name.substr(0, cut + 1);
    bool shared = true;
    for (int i = 0; i < type->value_count() && shared; ++i) {
      shared = type->value(i)->name().rfind(prefix, 0) == 0;
    }
    if (shared) rest = std::string_view(name).substr(prefix.size());
  }
  // A name already in mixed case and without underscores is returned untouched, even if it starts
  // with a small letter.
  if (rest.find('_') == std::string_view::npos &&
      std::any_of(rest.begin(), rest.end(), [](char c) { return IsLower(c); })) {
    return std::string(rest);
  }
  std::string out;
  for (const auto piece : Split(rest, '_')) {
    if (!piece.empty()) out += Capitalised(piece);
  }
  // Nothing is left when a name consists only of the prefix; the full name is then used, so the
  // result is not blank.
  return out.empty() ? name : out;
}

// Writes a key for each declared field, set or not, so a reader finds the same keys whatever the
// content: an empty list is [], an unset scalar its default value.
Json ToJson(const google::protobuf::Message& message) {
  Json out = Json::object();
  const auto* descriptor = message.GetDescriptor();
  const auto* r = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    Json& slot = out[JsonKey(field->name())];
    if (field->is_repeated()) {
      slot = Json::array();
      const int size = r->FieldSize(message, field);
      for (int j = 0; j < size; ++j) slot.push_back(Scalar(message, field, j));
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
               !r->HasField(message, field)) {
      // Reading an unset message would return its default instance and print an object nobody
      // sent; for a type that contains itself the recursion would not end.
      slot = nullptr;
    } else {
      slot = Scalar(message, field, 0);
    }
  }
  return out;
}

// The indent of -1 keeps the output on one line, and line breaks inside strings are escaped.
// Non-ASCII text stays as UTF-8; invalid bytes are replaced, where the default handler would
// throw.
std::string JsonLine(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ErrorObject(const std::string& error, const std::string& hint, int exit_code) {
  return Json{{"error", error}, {"hint", hint}, {"code", exit_code}};
}

// The last line starting with "brimctl" is the error, and the lines after it form the hint.
// "note", "brimctl: cannot connect", "try again" gives the error "cannot connect" and the hint
// "try again"; "note" is dropped.
Json ErrorFromMessages(std::string_view messages, int exit_code) {
  std::vector<std::string_view> lines;
  for (const auto line : Split(messages, '\n')) {
    if (!line.empty()) lines.push_back(line);
  }
  // The size serves as "not found". The loop below counts down with the decrement inside its test,
  // so the unsigned index does not wrap within the body.
  size_t at = lines.size();
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].rfind("brimctl", 0) == 0) {
      at = i;
      break;
    }
  }
  // Without such a line the last one becomes the error and no hint is left over; with no lines at
  // all the error is "failed".
  if (at == lines.size() && !lines.empty()) at = lines.size() - 1;
  std::string error = at < lines.size() ? std::string(lines[at]) : "failed";
  constexpr std::string_view kOwn = "brimctl: ";
  if (error.rfind(kOwn, 0) == 0) error.erase(0, kOwn.size());
  std::string hint;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    hint += (hint.empty() ? "" : "; ") + std::string(lines[i]);
  }
  if (hint.empty() && exit_code == kExitUsage) {
    hint = "`brimctl help` shows the commands and their arguments";
  }
  return ErrorObject(error, hint, exit_code);
}

}  // namespace brim::ctl
