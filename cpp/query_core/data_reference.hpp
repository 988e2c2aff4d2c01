#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace query_core {

// One sample a statement names by its row, DATA(column, row): the key of the
// data map that compiled expressions receive beside each batch. Ordered by
// alias, then column (byte-wise, a prefix first), then row.
struct data_reference {
    // The FROM source's alias; empty when the query gave none.
    std::string alias;
    std::string column;
    // A negative row counts from the end of the column.
    std::int64_t row = 0;

    friend auto operator<=>(const data_reference&, const data_reference&) = default;
    friend bool operator==(const data_reference&, const data_reference&) = default;
};

} // namespace query_core
