#pragma once

#include <string>
#include <utility>
#include <vector>

namespace base {

// One line "  <name padded to the widest name>: <text>\n" per pair, in order;
// widths count UTF-8 characters, not bytes. Empty for an empty list.
std::string format_aligned_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace base
