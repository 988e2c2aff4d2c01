#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
} // namespace re2

namespace sqx::impl {

// The regular expression a LIKE pattern stands for: every '%' and '*' matches
// any run of characters (but a line break), every '?' one character; every
// other character, '_' and the operators of the expression syntax included,
// matches itself, escaped where the syntax needs it. ILIKE
// (case_insensitive) lower-cases the pattern first (ASCII).
std::string like_regex(std::string_view pattern, bool case_insensitive);

// like_regex compiled once, to be matched against whole texts. A pattern
// that still does not compile (bytes that are no UTF-8 text) throws
// sqx::parser_error naming the pattern and the reason, so that a malformed
// pattern never quietly matches nothing (under which NOT LIKE would match
// everything).
std::shared_ptr<const re2::RE2> compile_like_pattern(std::string_view pattern, bool case_insensitive);

} // namespace sqx::impl
