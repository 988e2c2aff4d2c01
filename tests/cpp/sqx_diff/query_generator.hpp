#pragma once

// Random queries over the table of random_table.hpp, each written twice: in
// our query language and as DuckDB SQL of the same meaning. Where our rules
// differ from SQL, the SQL side spells our rule out:
//
// - Comparisons follow IEEE: every ordering or equality with a NaN operand
//   is false and `<>` with a NaN is true, where DuckDB ranks NaN above every
//   number and equal to itself. The SQL side tests isnan() explicitly.
// - An empty text is read back as a missing value, which fails every test:
//   t = '', t <> 'x', t LIKE '%' and t NOT LIKE 'x' are all false for it.
//   The SQL side adds t <> '' to every test of t, and t IS NULL is t = ''.
//   A comparison t = 'x' or t <> 'x' of a missing text is itself missing, as
//   SQL's NULL is: NOT over it selects nothing either. The SQL side compares
//   NULLIF(t, '').
// - Texts compare for equality only; BETWEEN orders them by unsigned bytes,
//   as DuckDB's default collation does.
// - LIKE writes any run of characters as '%' and any one character as '?';
//   '_' is a literal character. The SQL side writes '?' as '_' and escapes
//   a literal '_'.
// - ORDER BY orders by every key, each in its own direction; NaN keys come
//   last in both directions. With one key, equal keys keep row order
//   ascending and come out in reverse row order descending (the SQL side
//   orders by the key, then by id in the same direction); with several,
//   rows equal in every key keep row order (then id ascending). isnan()
//   goes ahead of each floating key.
// - Integer arithmetic with an integer literal is 64-bit (the literal is an
//   int64); true division of integers is floating. The SQL side casts the
//   int32 column to BIGINT and divides in DOUBLE.
// - A computed SELECT item is named by its alias, or without one after the
//   one column it reads; ABS keeps the dtype, so ABS of the int32 minimum is
//   itself (the SQL side spells that out as for negation).
// - Set operations fold from left to right, UNION ALL gives each row once
//   (the SQL side writes UNION), and a trailing LIMIT cuts the whole chain's
//   merge (see set_operation()).
// - GROUP BY yields one row per group, groups in the order of their first
//   row in the (ordered, windowed) row list, each column a sequence of the
//   group's rows in that order. OFFSET and LIMIT cut the row list before
//   grouping.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sqx_diff {

struct generated_query {
    // Our query text over the dataset at the URL given to the generator.
    std::string ours;
    // The DuckDB query over table "t". A row query yields the projected
    // columns, id first; a group query yields one column of id lists.
    std::string oracle;
    // The columns of a row query, in oracle order; empty for a group query.
    std::vector<std::string> columns;
    bool grouped = false;
};

// A filter with `?` placeholders in comparisons, run once per parameter
// set. The SQL side holds `$$` where each placeholder stands, in the same
// order.
struct generated_batch_query {
    std::string ours;
    std::string oracle;
    int placeholders = 0;
};

class query_generator {
public:
    query_generator(std::uint64_t seed, std::string url);

    generated_query next();
    generated_batch_query next_batch();
    // A parameter value: a half of a small integer, printed exactly.
    std::string parameter_value();

    // One expression in both dialects.
    struct part;

private:
    part number_expression();
    // A computed SELECT item: arithmetic over one or two columns or a
    // function whose meaning is SQL's; never a division, whose float32
    // quotient of an int32 column is not SQL's double.
    part computed_item();
    part predicate(int depth);
    part comparison();
    part between();
    part membership();
    part like();
    part text_comparison();
    part boolean_test();
    generated_query set_operation();
    generated_batch_query placeholder_test();
    part order_key();
    // The SQL ordering of a key; equal keys are ordered by the column `row`.
    std::string ordering(const part& key, bool descending, const std::string& row) const;
    // The SQL ordering of a key alone, NaN keys last in both directions.
    std::string key_ordering(const part& key, bool descending) const;
    std::string random_window();
    generated_query sub_query();
    std::string integer_literal();
    std::string float_literal();
    std::int64_t uniform(std::int64_t lo, std::int64_t hi);
    bool chance(int percent);

    std::mt19937_64 rng_;
    std::string url_;
};

} // namespace sqx_diff
