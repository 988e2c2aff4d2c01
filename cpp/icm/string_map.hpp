#pragma once

#include <functional>
#include <map>
#include <string>

namespace icm {

// String-keyed parameters ordered by key, with lookup by any string-like key.
// Inserting a key that is present leaves its value untouched; two maps compare
// entry by entry.
template <typename V = std::string>
using string_map = std::map<std::string, V, std::less<>>;

} // namespace icm
