#pragma once

// What an index needs to know of an ORDER BY <similarity>(<column>, <query
// value>) [DESC] LIMIT k before it serves it: the function, the column, the
// query value per parameter row, the limit, the direction and the search
// configuration. Reading it decides nothing: every caller compares
// `function_name` with the names it serves.

#include <cstdint>
#include <string>

#include "query_core/search_config.hpp"
#include "query_core/search_requests.hpp"
#include "query_core/search_sample.hpp"

namespace sqx {

struct order_similarity {
    // The query value of parameter row i; empty when the column or the query
    // value was not recognised.
    search_sample_provider query_value;
    std::string column_name;
    // Upper-cased byte by byte; empty when the ORDER BY is no function call.
    std::string function_name;
    std::int32_t limit = 0;
    // 1 for DESC.
    std::uint8_t descending = 0;
    query_core::search_config search_config;
};

// Reads the request's ORDER BY. Not a function call: the default value (even
// the limit stays 0). L2_NORM takes one argument and is recognised in the
// form L2_NORM(<column> - <value>); every other function takes two, the
// first a column for the value to be read from the second. The arity is
// checked first (query_core::expr_error "Function '{}' requires {}
// arguments, but {} is provided."); a call with argument pairs fails with
// query_core::exception "Function {} has argument pairs, instead of a list
// of arguments"; a value that is neither a constant nor a parameter with
// query_core::exception "Expression is not const.".
[[nodiscard]] order_similarity parse_order_similarity(const query_core::top_k_request& request);

} // namespace sqx
