#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
std::size_t left_operand_start(const std::string& text, std::size_t end, std::size_t floor, const bracket_index& parens,
                               bool quoted_names, bool with_casts);

// The end of the casts (`::name`, an optional modifier group and [] suffixes)
// that follow `at`; `at` when none follows.
std::size_t casts_end(const std::string& text, std::size_t at, const bracket_index& parens,
                      const bracket_index& brackets);

// One occurrence of a binary operator outside string literals.
struct operator_site {
    // The operator's bytes: [start, end).
    std::size_t start = 0;
    std::size_t end = 0;
    // Where the left operand ends: `start` with the spaces before it
    // skipped, never below `floor`.
    std::size_t left_end = 0;
    // Where the right operand starts: `end` with the spaces after it skipped.
    std::size_t right = 0;
    // The text before this is written out already (an earlier rewrite took
    // it): no operand of this occurrence starts before it.
    std::size_t floor = 0;
};

// What a rewrite makes of one occurrence: the text [from, to) replaced by
// `text`, with floor <= from <= start and end <= to.
struct site_rewrite {
    std::size_t from = 0;
    std::size_t to = 0;
    std::string text;
};

// The next operator at or after `from`: its [start, end), or start npos when
// there is none. `floor` is the operator site's floor, for operators whose
// spelling reaches back (the `!` of `!~`).
using operator_finder =
    std::function<std::pair<std::size_t, std::size_t>(const std::string& text, std::size_t from, std::size_t floor)>;
using site_rewriter = std::function<std::optional<site_rewrite>(const operator_site& site)>;

// `text` with each occurrence of the operator that `find` finds outside
// string literals offered to `rewrite`, left to right: an occurrence it
// declines stays as written and the search goes on after it; after a
// rewrite the search goes on after the replaced text.
std::string rewrite_operator_sites(const std::string& text, const quote_parity& parity, const operator_finder& find,
                                   const site_rewriter& rewrite);

// The same for an operator of one spelling.
std::string rewrite_operator_sites(const std::string& text, const quote_parity& parity, std::string_view spelling,
                                   const site_rewriter& rewrite);

} // namespace query_engine
