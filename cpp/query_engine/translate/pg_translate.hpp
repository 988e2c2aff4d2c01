#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/exception.hpp"

namespace re2 {
class RE2;
}

// The translation of PostgreSQL-dialect query text into the embedded engine's
// dialect. Purely textual: a fixed sequence of rewrite steps, each run only
// when a cheap substring test finds its trigger, none of which parses SQL.
// Text inside single-quoted literals is never rewritten (a position is inside
// a literal when an odd number of `'` bytes precede it). Every function is
// pure and may be called from any thread.
namespace query_engine {

// The longest query text the translation takes, in bytes. Every step is
// linear in its input but keeps tables of a few bytes per byte, and the jsonb
// call rewrites can make a text a dozen times longer, so the bound caps both
// the time and the memory of one translation (about a hundred megabytes at
// worst); a real query, vectors and long IN lists included, is far shorter.
inline constexpr std::size_t max_pg_query_bytes = std::size_t{1} << 20;

// A query text longer than `max_pg_query_bytes`.
class pg_query_too_long : public base::exception {
public:
    explicit pg_query_too_long(std::size_t size);
};

// The whole translation. Throws `pg_query_too_long` for an oversized text;
// otherwise never rejects a query: constructs it cannot complete are copied
// unchanged and the engine's parser reports them.
std::string translate_pg_query(const std::string& text);

// Before the steps: SQL comments (`--` to the end of the line, nested
// `/* */` blocks) outside literals and quoted names become one space each, so
// that a quote inside a comment (-- the user's pick) does not turn the rest
// of the text into a literal for every step after it.
std::string strip_comments(const std::string& text);

// Step 1: `(emb, body)::morvenic_hybrid_record <#> morvenic_hybrid_record(q, 'text'[, wv, wt])`
// becomes a weighted reciprocal-rank fusion marked with "/*MQH*/".
std::string rewrite_hybrid_record(const std::string& text);

// Step 2: `col <#> operand` becomes `cosine_similarity(col, operand)` or
// `bm25_similarity(col, operand)`, and ORDER BY items that order by a
// similarity (or its alias) without a direction become descending.
std::string rewrite_similarity_operator(const std::string& text);

// Step 3: `data->'a'->>'b'` becomes `data->>'$.a.b'`.
std::string rewrite_json_arrows(const std::string& text);

// Step 4: `::jsonb` and `AS jsonb` become JSON.
std::string rewrite_jsonb_casts(const std::string& text);

// Step 5: `::` casts to the common scalar types become CAST(... AS ...), so
// that a cast applies to a whole JSON extraction or parenthesised group.
std::string rewrite_casts(const std::string& text);

// Step 6: `TIMESTAMP WITH TIME ZONE 'epoch' + INTERVAL '1 microsecond' * m`
// becomes `TO_TIMESTAMP(CAST(m AS BIGINT) / 1000000) `.
std::string rewrite_epoch_timestamps(const std::string& text);

// Step 7.1: `EXTRACT(EPOCH FROM (t1 - t0)) * N` becomes a date_diff.
std::string rewrite_epoch_differences(const std::string& text);

// Step 7.2: `EXTRACT(field FROM x)` becomes the engine's field function
// (DOW and DOY as dayofweek and dayofyear, SECOND with its fraction).
std::string rewrite_extract_fields(const std::string& text);

// Step 9: `COUNT(*)` becomes `count()`.
std::string rewrite_count_star(const std::string& text);

// Step 10: `to_date(` becomes `strptime(`.
std::string rewrite_to_date(const std::string& text);

// Step 11: `DIV(a, b)` becomes `((a - a % b) // b)`, the quotient truncated
// towards zero for integers and decimals alike; compound operands are
// parenthesised.
std::string rewrite_div(const std::string& text);

// Step 12: `regexp_substr(` becomes `regexp_extract(`.
std::string rewrite_regexp_substr(const std::string& text);

// Step 13: the jsonb_typeof, jsonb_object_keys and jsonb_array_elements calls.
std::string rewrite_jsonb_functions(const std::string& text);

// Step 14: `a @> b` becomes `morvenic_contains(a, b)`; a PostgreSQL array
// literal such as '{a,b}' on the right becomes the list literal ['a', 'b'].
std::string rewrite_containment(const std::string& text);

// Step 15: `::regclass` casts are dropped.
std::string remove_regclass_casts(const std::string& text);

// Step 16: `~`, `~*`, `!~`, `!~*` with a literal or parameter pattern become
// regexp_matches calls.
std::string rewrite_regex_match(const std::string& text);

// Step 17: the terms of the first WHERE condition are parenthesised.
std::string group_where_terms(const std::string& text);

// Every match of `pattern` that starts outside a string literal replaced by
// `rewrite`, in which \1 and \2 stand for the groups.
std::string global_replace(const std::string& text, const re2::RE2& pattern, std::string_view rewrite);

// Each call that `pattern` finds (the pattern ends with the call's `(`),
// outside string literals, becomes `prefix` + its arguments + `suffix`. An
// unclosed call leaves the rest of the text unchanged.
std::string wrap_function_calls(const std::string& text, const re2::RE2& pattern, std::string_view prefix,
                                std::string_view suffix);

// A PostgreSQL array literal's text (with its quotes, such as '{a,"b c"}')
// as an engine list literal (['a', 'b c']); empty when the literal is not a
// flat, non-empty array (a JSON object such as '{"k": 1}' is not one).
std::string pg_array_to_list_literal(std::string_view literal);

} // namespace query_engine
