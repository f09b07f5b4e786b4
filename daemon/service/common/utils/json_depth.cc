/*
 * Scans the text once with a counter instead of recursion, so deep nesting costs no stack;
 * brackets are not paired by kind.
 */
#include "daemon/service/common/utils/json_depth.h"

namespace brim::utils {

size_t JsonNestingDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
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
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        // A stray closer is ignored, so the unsigned counter cannot wrap: `]]{` measures 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace brim::utils
