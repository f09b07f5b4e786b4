#include "installer/params.h"
#include "platform/strings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

namespace brim::installer {

namespace {

int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalAt(size_t offset) {
  return MakeError("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<int, 4> quad{};
  size_t filled = 0;
  size_t padding = 0;
  size_t quad_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (filled == 0) quad_start = i;
    if (c == '=') {
      // Padding may only fill the last one or two places of the final quantum.
      if (filled < 2) return IllegalAt(i);
      ++padding;
      quad[filled++] = 0;
    } else {
      const int digit = Base64Digit(c);
      if (digit < 0 || padding > 0) return IllegalAt(i);
      quad[filled++] = digit;
    }
    if (filled == 4) {
      const uint32_t bits = (static_cast<uint32_t>(quad[0]) << 18) |
                            (static_cast<uint32_t>(quad[1]) << 12) |
                            (static_cast<uint32_t>(quad[2]) << 6) | static_cast<uint32_t>(quad[3]);
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
      if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
      filled = 0;
      if (padding > 0) {
        // Nothing but line breaks may follow the padded quantum.
        for (size_t j = i + 1; j < text.size(); ++j) {
          if (text[j] != '\r' && text[j] != '\n') return IllegalAt(j);
        }
        return out;
      }
    }
  }
  if (filled != 0) return IllegalAt(quad_start);
  return out;
}

Result<ServiceParams> ParseServiceParams(std::string_view json) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return MakeError(e.what());
  }
  ServiceParams params;
  if (doc.is_null()) return params;
  if (!doc.is_object()) {
    return MakeError(std::string("cannot decode ") + doc.type_name() + " into ServiceParams");
  }
  struct Field {
    const char* key;  // lower case
    std::string ServiceParams::*member;
  };
  static constexpr std::array<Field, 6> kFields{{
      {"type", &ServiceParams::Type},
      {"servicename", &ServiceParams::ServiceName},
      {"brimfilepath", &ServiceParams::BrimFilePath},
      {"sourcepath", &ServiceParams::SourcePath},
      {"targetpath", &ServiceParams::TargetPath},
      {"copyrunwinserverbinpath", &ServiceParams::BinPath},
  }};
  // In document order, so a later spelling of the same key wins. A value of another type fails
  // the whole argument: going on with an empty field would act on an unnamed service or folder.
  for (const auto& [key, value] : doc.items()) {
    const std::string lower = platform::AsciiLower(key);
    for (const Field& field : kFields) {
      if (lower != field.key || value.is_null()) continue;  // null leaves the field as it is
      if (!value.is_string()) {
        return MakeError(std::string("cannot decode ") + value.type_name() +
                         " into ServiceParams field \"" + key + "\" of type string");
      }
      params.*field.member = value.get<std::string>();
    }
  }
  return params;
}

}  // namespace brim::installer
