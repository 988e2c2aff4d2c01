#pragma once

// Source tables for the output tests: columns whose row r holds a known
// value, and readers of whole columns.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/table.hpp"
#include "sqx/memory_column.hpp"

namespace output_tables {

// A column whose row r holds scale * r + first.
inline std::shared_ptr<heimdall::column_view> linear_column(const std::string& name, std::int64_t rows,
                                                            std::int64_t scale = 1, std::int64_t first = 0)
{
    std::vector<std::int64_t> values;
    values.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) {
        values.push_back(scale * r + first);
    }
    return std::make_shared<test_columns::memory_column>(
        name, nd::impl::make_vector_array(std::move(values)),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})));
}

// One view "ds" with the column "row" (row r holds r) and "ten" (10 * r).
inline sqx::table numbered(std::int64_t rows)
{
    sqx::table t;
    t.datasets["ds"] =
        std::make_shared<test_columns::memory_dataset>(std::vector<std::shared_ptr<heimdall::column_view>>{
            linear_column("row", rows), linear_column("ten", rows, 10)});
    return t;
}

template <typename T>
std::vector<T> read_column(heimdall::column_view& column)
{
    std::vector<T> values;
    const std::int64_t n = column.size();
    if (n == 0) {
        return values;
    }
    const auto all = async::to_std_future(column.request_range(0, n, {}, nullptr)).get();
    for (std::int64_t i = 0; i < n; ++i) {
        values.push_back(all.value<T>(static_cast<std::uint64_t>(i)));
    }
    return values;
}

// The rows a table's view names, read from its column "row" (column 0).
inline std::vector<std::int64_t> rows_of(const sqx::table& t, const std::string& view = "ds")
{
    return read_column<std::int64_t>(*t.datasets.at(view)->get_column_view(0));
}

} // namespace output_tables
