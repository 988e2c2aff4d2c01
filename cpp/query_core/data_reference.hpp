#pragma once

#include <compare>
#include <string>

namespace query_core {

// The key of a value the query engine has computed for a statement: a
// source and one of its columns.
struct data_reference {
    std::string source;
    std::string column;

    friend auto operator<=>(const data_reference&, const data_reference&) = default;
};

} // namespace query_core
