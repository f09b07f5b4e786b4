// How deeply a JSON text nests, measured without recursion: outside text (tokens, rule
// parameters) is checked with it before a recursive reader or copy ever sees it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace brim::utils {

// Deeper than this, outside JSON is refused: no record the system reads nests more than a few
// levels, and recursive walks must stay far from the 1 MiB stacks of Windows threads.
inline constexpr size_t kMaxJsonNesting = 64;

// The deepest nesting of arrays and objects in `text`; brackets inside strings do not count.
// Malformed text is measured as far as it goes.
size_t JsonNestingDepth(std::string_view text);

// The texts of the elements of `text`, a well-formed JSON list, in order, found without reading
// them (so an element of any depth can be judged on its own); empty for an empty list.
std::vector<std::string_view> TopLevelElements(std::string_view text);

}  // namespace brim::utils
