#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "async/promise.hpp"
#include "heimdall/column_view.hpp"
#include "icm/roaring.hpp"
#include "nd/values/array.hpp"
#include "query_engine/pushdown/string_list_match.hpp"
#include "sqx/compile/predicates.hpp"

namespace re2 {
class RE2;
} // namespace re2

namespace query_engine {

// A LIKE test the scan answers over a text column's stored bytes exactly as
// the engine answers it: each '%' matches any run of bytes (line breaks and
// bytes of every value included), each '_' one UTF-8 character, every other
// byte (a backslash too: the engine's LIKE has no escape) matches itself,
// case counts. The engine's prefix, suffix and contains tests are such
// patterns around one literal. Immutable; any number of threads may test
// through one.
class text_pattern {
public:
    // Nothing for a pattern too large to compile.
    static std::optional<text_pattern> like(std::string_view pattern);
    static std::optional<text_pattern> exact(std::string_view literal);
    static std::optional<text_pattern> prefix(std::string_view literal);
    static std::optional<text_pattern> suffix(std::string_view literal);
    static std::optional<text_pattern> infix(std::string_view literal);

    // The pattern's NOT: a row matches when its text does not match this
    // pattern. A missing row still never matches (NOT LIKE of NULL is NULL).
    [[nodiscard]] text_pattern negated() const;

    // out[j] = the row's text matches, for j in [0, count); a missing row
    // never matches.
    void test_rows(const std::string_view* texts, const bool* missing, std::size_t count, bool* out) const;
    [[nodiscard]] bool matches(std::string_view text) const;

private:
    text_pattern(sqx::impl::like_shortcut shortcut, std::shared_ptr<const re2::RE2> expression);
    static std::optional<text_pattern> around(std::string_view literal, bool leading, bool trailing);

    sqx::impl::like_shortcut shortcut_;
    bool negated_ = false;
    // The whole pattern, byte for byte: the kernels ask it where the
    // shortcut alone cannot answer.
    std::shared_ptr<const re2::RE2> expression_;
};

// The positions i in [first, last) of `rows` (one element per row) whose
// text matches. Null rows never match, unless `missing_is_empty`: they are
// then the empty text. Elements whose bytes cannot be read never match.
// When `kept` is given, the texts of the rows kept are left in it, viewing
// `rows`, over [first, last); over no rows (last == first) when they cannot
// be viewed in place or more than kept_texts_most_per_slice of the rows match.
icm::roaring rows_matching_pattern(const nd::array& rows, const text_pattern& pattern, std::uint64_t first,
                                   std::uint64_t last, bool missing_is_empty = false, kept_text_slice* kept = nullptr);

// The scan's answer to a pushed LIKE (prefix, suffix, contains) on a text
// column no index answers: a move-only task, run as `match_string_list` is,
// fulfilling a promise of exactly one row set of row positions counted
// from the column's first row.
class match_text_pattern {
public:
    match_text_pattern(std::shared_ptr<heimdall::column_view> column, std::int64_t row_count, text_pattern pattern,
                       std::shared_ptr<read_rows_sink> sink = nullptr);
    match_text_pattern(match_text_pattern&&) noexcept = default;
    match_text_pattern& operator=(match_text_pattern&&) noexcept = default;
    match_text_pattern(const match_text_pattern&) = delete;
    match_text_pattern& operator=(const match_text_pattern&) = delete;

    // Fails with the read's error, as match_string_list does.
    async::promise<std::vector<icm::roaring>> operator()();

private:
    std::shared_ptr<heimdall::column_view> column_;
    std::int64_t row_count_;
    std::shared_ptr<const text_pattern> pattern_;
    std::shared_ptr<read_rows_sink> sink_;
};

} // namespace query_engine
