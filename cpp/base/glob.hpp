#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/container/vector.hpp>

#include "base/mimalloc_allocator.hpp"

namespace base {

// Shell-style name patterns: "*" stands for any run of characters and "?" for
// one character. Every other character keeps its regular-expression meaning,
// so "a.b" also matches "axb". Matching is case-sensitive.

// Rewrites the pattern in place into a regular expression: each "?" becomes
// "." and each "*" becomes ".*".
void glob_to_regex(std::string& pattern);

// The positions, ascending, of the names that the pattern matches whole. A
// pattern that is no valid regular expression once rewritten (such as "(")
// matches nothing. (The result is the type of icm::vector<std::int32_t>.)
boost::container::vector<std::int32_t, mimalloc_allocator<std::int32_t>>
glob_match_indices(const std::vector<std::string>& names, const std::string& pattern);

} // namespace base
