#include "daemon/service/common/utils/json_depth.h"

namespace brim::utils {
namespace {

// Calls `structural(position, c)` for every character of `text` outside strings, the quotes
// themselves left out.
template <typename F>
void forEachOutsideStrings(std::string_view text, F&& structural) {
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    structural(i, c);
  }
}

}  // namespace

size_t JsonNestingDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  forEachOutsideStrings(text, [&](size_t, char c) {
    switch (c) {
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  });
  return deepest;
}

std::vector<std::string_view> TopLevelElements(std::string_view text) {
  std::vector<std::string_view> elements;
  size_t depth = 0;
  size_t start = 0;
  forEachOutsideStrings(text, [&](size_t i, char c) {
    if (depth == 1 && (c == ',' || c == ']')) {
      const std::string_view element = text.substr(start, i - start);
      // An empty list has no element before its closing bracket.
      if (c == ',' || !elements.empty() ||
          element.find_first_not_of(" \t\r\n") != std::string_view::npos) {
        elements.push_back(element);
      }
      start = i + 1;
    }
    if (c == '[' || c == '{') {
      if (++depth == 1) start = i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  });
  return elements;
}

}  // namespace brim::utils
