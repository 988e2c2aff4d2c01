#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "query_core/data_reference.hpp"

namespace sqx::impl {

// What a reference asks of a column: its values, its shapes (the argument of
// SHAPE) or its per-sample information (the argument of SAMPLE_INFO).
enum class reference_kind : std::uint8_t {
    data = 0,
    shape = 1,
    sample_info = 2,
};

struct column_reference {
    // Empty when the reference is unqualified.
    std::string table;
    std::string name;
    std::set<reference_kind> kinds;

    friend bool operator==(const column_reference&, const column_reference&) = default;
};

// A called function that is neither built in nor registered by the user.
struct external_function_reference {
    // Upper case.
    std::string name;
    std::uint32_t argument_count = 0;

    friend bool operator==(const external_function_reference&, const external_function_reference&) = default;
};

// The columns, DATA samples and external functions a statement needs, each
// list in order of first appearance and free of duplicates (columns are
// unique by (table, name) and merge their kinds).
struct statement_references {
    std::vector<column_reference> columns;
    std::vector<query_core::data_reference> data_calls;
    std::vector<external_function_reference> external_functions;
};

// The same record when it holds the references of one expression.
using expression_references = statement_references;

} // namespace sqx::impl
