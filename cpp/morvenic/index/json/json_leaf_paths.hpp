#pragma once

#include <string>
#include <utility>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic::impl {

// One scalar of a JSON document: its leaf path and dtype, and the value as a
// scalar array of that dtype.
using json_leaf = std::pair<std::pair<std::string, nd::dtype>, nd::array>;

// The leaves of a document, depth first, members in document order
// (repeated names included). A leaf path joins the member names from the
// root with "." (the root's own path is empty; an empty name at the top adds
// no separator); names are used byte for byte. Strings give str, true and
// false bool, integers int64 (uint64 above 2^63 - 1), every other number
// float64. Null, arrays and everything inside arrays give nothing. The walk
// keeps its own stack, so a deep document costs memory, not the thread's
// stack.
template <bool Unused>
icm::vector<json_leaf> extract_leaf_paths_with_values(const icm::const_simd_json& value);

extern template icm::vector<json_leaf> extract_leaf_paths_with_values<false>(const icm::const_simd_json&);

} // namespace morvenic::impl
