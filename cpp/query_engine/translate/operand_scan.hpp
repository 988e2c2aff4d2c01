#pragma once

#include <cstddef>
#include <string>

#include "query_engine/translate/scan_helpers.hpp"

// Operand boundaries shared by the binary-operator rewrites.
namespace query_engine {

// The end of the single-quoted literal that starts at `quote`: a doubled
// quote continues it; an unclosed literal ends with the text.
std::size_t quoted_literal_end(const std::string& text, std::size_t quote);

// The start of the left operand that ends at `end` (exclusive), no earlier
// than `floor`: a parenthesised group with the name of the call it belongs
// to, a double-quoted identifier when `quoted_names`, or else the run of
// letters, digits, `_`, `.` (and `:` when `with_casts`). Returns `end` when
// there is none.
std::size_t left_operand_start(const std::string& text, std::size_t end, std::size_t floor,
                               const bracket_index& parens, bool quoted_names, bool with_casts);

// The end of the casts (`::name`, an optional modifier group and [] suffixes)
// that follow `at`; `at` when none follows.
std::size_t casts_end(const std::string& text, std::size_t at, const bracket_index& parens,
                      const bracket_index& brackets);

} // namespace query_engine
