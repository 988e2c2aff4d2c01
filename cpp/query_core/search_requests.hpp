#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "query_core/expr.hpp"
#include "query_core/search_config.hpp"

namespace query_core {

// What the planner asks an index to order: ORDER BY `order` LIMIT `limit`,
// under the statement's WHERE `filter`.
struct top_k_request {
    // The query parameter values of a batch of queries; null for one query.
    nd::array parameters;
    // Empty without a WHERE clause.
    expr filter;
    // A plain column reference or a function call; empty without ORDER BY.
    expr order;
    std::int32_t limit = 0;
    // 1 for DESC, 0 for ASC.
    std::uint8_t descending = 0;
    search_config config;
};

// A text lookup: one result row set is expected per list of query strings.
struct text_search_info {
    // Mode 1 asks for whole-value matches; every other mode matches by tokens.
    static constexpr std::int32_t whole_value_mode = 1;

    std::string column_name;
    std::int32_t mode = 0;
    icm::vector<std::vector<std::string>> query_texts;
};

enum class relational_operator : std::int32_t {
    equal = 0,
    between = 1,
    less = 2,
    less_or_equal = 3,
    greater = 4,
    greater_or_equal = 5,
    // No operator an index can answer.
    none = 6,
};

// A relational value lookup: one result row set is expected per value list.
struct inverted_index_search_info {
    std::string column_name;
    // The keys of a JSON subscript joined with "."; empty for a plain column.
    std::string json_path;
    relational_operator op = relational_operator::none;
    // One array of values per value list, typed as the column's values; two
    // values, lower first, for between.
    icm::vector<nd::array> values;
};

} // namespace query_core
