#pragma once

// What a query statement is compiled against: the columns it reads, the
// class names of its class-label columns, the functions its sources offer,
// its parameters and options. Expressions compiled against a context address
// columns by their position in `columns`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "heimdall/column_view.hpp"
#include "nd/array.hpp"
#include "query_core/data_reference.hpp"
#include "query_core/search_config.hpp"

namespace sqx {

// A function a source offers to its queries, by the number of arrays it
// takes.
using external_function = std::variant<std::function<nd::array()>, std::function<nd::array(const nd::array&)>,
                                        std::function<nd::array(const nd::array&, const nd::array&)>>;

// The query options the entry points pass down.
struct options {
    std::uint8_t flag_0 = 1;
    std::uint8_t flag_1 = 1;
    // GROUP BY is compiled only when this is 1.
    std::uint8_t group_by_enabled = 1;
    // UNGROUP BY is compiled only when this is 1.
    std::uint8_t ungroup_enabled = 1;
    // ORDER BY ... LIMIT may be answered through a column index.
    std::uint8_t index_top_k_enabled = 1;
    // Column references compile to reads of a null array.
    std::uint8_t null_column_reads = 0;
    query_core::search_config search;
};

// A value: copies share the column views and functions. Compiling against a
// context changes `current_column`, so one context serves one compilation at
// a time; a copy serves another.
struct parsing_context {
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    // Class names of each class-label column, by column name.
    std::map<std::string, std::vector<std::string>> class_names;
    std::vector<query_core::data_reference> data_calls;
    std::map<std::string, external_function, std::less<>> external_functions;
    // Parameter sets x parameters x values; the null array without parameters.
    nd::array parameters;
    // The column most recently resolved by the compiler; -1 for none.
    std::int32_t current_column = -1;
    sqx::options options;
};

} // namespace sqx
