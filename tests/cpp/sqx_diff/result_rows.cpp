/*
 * Brings the results of both engines into lists of rows and compares them. Our view is read column
 * by column and turned into rows, while a DuckDB result is already materialized and is read cell
 * by cell. Both paths must pick the same variant alternative for the same kind of value, since
 * cells of different alternatives are unequal. Results without a defined order go through
 * sort_rows() on both sides before first_difference(), and render() turns cells and rows into
 * text.
 */
#include "sqx_diff/result_rows.hpp"

#include <duckdb.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "support/await_promise.hpp"

namespace sqx_diff {

namespace {

std::shared_ptr<heimdall::column_view> column_named(const heimdall::dataset_view& view, const std::string& name)
{
    for (std::int32_t i = 0; i < view.columns_count(); ++i) {
        auto c = view.get_column_view(i);
        if (c->name() == name) {
            return c;
        }
    }
    throw std::runtime_error("the result has no column " + name);
}

nd::array all_rows(heimdall::column_view& column)
{
    return test_support::await(column.request_range(0, column.size(), storage::fetch_options{}, nullptr));
}

bool ends_with(const std::string& name, const char* suffix)
{
    const std::string s = suffix;
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
}

// The column's name, not its dtype, decides the kind of cell. A floating column whose name lacks
// the _f ending would be read as int64 and never equal DuckDB's double. A missing text becomes an
// empty string, while a missing number becomes std::monostate.
cell cell_of(const nd::array& value, const std::string& column)
{
    if (column == "t" || ends_with(column, "_t")) {
        if (value.is_null() || value.is_null_value()) {
            return std::string();
        }
        const auto bytes = value.data();
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    if (value.is_null() || value.is_null_value() || value.empty()) {
        return std::monostate{};
    }
    if (column == "f32" || column == "f64" || ends_with(column, "_f")) {
        return value.value<double>(0);
    }
    return value.value<std::int64_t>(0);
}

cell cell_of(const duckdb::Value& value)
{
    if (value.IsNull()) {
        return std::monostate{};
    }
    switch (value.type().id()) {
    case duckdb::LogicalTypeId::VARCHAR: return duckdb::StringValue::Get(value);
    case duckdb::LogicalTypeId::FLOAT:
    case duckdb::LogicalTypeId::DOUBLE: return value.GetValue<double>();
    case duckdb::LogicalTypeId::LIST: {
        std::vector<std::int64_t> ids;
        for (const auto& child : duckdb::ListValue::GetChildren(value)) {
            ids.push_back(child.GetValue<std::int64_t>());
        }
        return ids;
    }
    // Integers of every width and booleans end up as int64 cells, true as 1.
    default: return value.GetValue<std::int64_t>();
    }
}

} // namespace

std::string render(const cell& c)
{
    if (const auto* i = std::get_if<std::int64_t>(&c)) {
        return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&c)) {
        return fmt::format("{}", *d);
    }
    if (const auto* s = std::get_if<std::string>(&c)) {
        return "'" + *s + "'";
    }
    if (std::holds_alternative<std::monostate>(c)) {
        return "NULL";
    }
    // Only the id list is left at this point; a further alternative in cell needs its own branch
    // above, or std::get throws.
    return fmt::format("[{}]", fmt::join(std::get<std::vector<std::int64_t>>(c), ", "));
}

std::string render(const row& r)
{
    std::string out = "(";
    for (std::size_t k = 0; k < r.size(); ++k) {
        out += (k ? ", " : "") + render(r[k]);
    }
    return out + ")";
}

bool same_cell(const cell& a, const cell& b)
{
    const auto* x = std::get_if<double>(&a);
    const auto* y = std::get_if<double>(&b);
    // Doubles need their own case because the variant's == would make NaN unequal to itself. Any
    // other pair is equal only with the same alternative and value, so int64 1 differs from double
    // 1.0.
    if (x != nullptr && y != nullptr) {
        return (std::isnan(*x) && std::isnan(*y)) || *x == *y;
    }
    return a == b;
}

std::vector<row> rows_of(const heimdall::dataset_view& view, const std::vector<std::string>& columns)
{
    std::vector<row> out;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const auto column = column_named(view, columns[k]);
        const nd::array values = all_rows(*column);
        // The first column fixes the row count and later ones must match it, as out[r] is indexed
        // by it. Cell k of a row belongs to columns[k]; with no columns there are no rows.
        if (k == 0) {
            out.resize(static_cast<std::size_t>(column->size()));
        } else if (out.size() != static_cast<std::size_t>(column->size())) {
            throw std::runtime_error("result column " + columns[k] + " has another row count");
        }
        for (std::size_t r = 0; r < out.size(); ++r) {
            out[r].push_back(cell_of(values[r], columns[k]));
        }
    }
    return out;
}

// Each group becomes a row with a single list cell, the same form a DuckDB LIST column takes. The
// ids keep their order, so two groups with the same ids in another order differ.
std::vector<row> groups_of(const heimdall::dataset_view& view)
{
    const auto column = column_named(view, "id");
    const nd::array groups = all_rows(*column);
    std::vector<row> out;
    for (std::uint64_t g = 0; g < static_cast<std::uint64_t>(column->size()); ++g) {
        const nd::array group = groups[g];
        std::vector<std::int64_t> ids;
        for (std::uint64_t k = 0; k < group.size(); ++k) {
            ids.push_back(group[k].value<std::int64_t>(0));
        }
        out.push_back({ids});
    }
    return out;
}

std::vector<row> rows_of(duckdb::MaterializedQueryResult& result)
{
    std::vector<row> out;
    for (duckdb::idx_t r = 0; r < result.RowCount(); ++r) {
        row cells;
        for (duckdb::idx_t c = 0; c < result.ColumnCount(); ++c) {
            // GetValue takes the column first, then the row.
            cells.push_back(cell_of(result.GetValue(c, r)));
        }
        out.push_back(std::move(cells));
    }
    return out;
}

void sort_rows(std::vector<row>& rows)
{
    // Missing cells sort first; the order only has to be the same for both
    // engines' rows.
    std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
        for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
            // Different alternatives order by their position in the variant: int64 is 0, double is
            // 1 and std::monostate is 4, so a number goes ahead of a missing cell.
            if (a[k].index() != b[k].index()) {
                return a[k].index() < b[k].index();
            }
            // Uses the same equality as the comparison, so (0.0, 2) and (-0.0, 1) tie here and are
            // ordered by the second cell.
            if (same_cell(a[k], b[k])) {
                continue;
            }
            const auto* x = std::get_if<double>(&a[k]);
            const auto* y = std::get_if<double>(&b[k]);
            if (x != nullptr && y != nullptr) {
                // NaN ranks after every number, which std::sort needs because a plain < with NaN
                // is no consistent order. Two NaNs never get here: for 1 and NaN this is true, for
                // NaN and 1 false.
                return std::isnan(*y) || (!std::isnan(*x) && *x < *y);
            }
            return a[k] < b[k];
        }
        return a.size() < b.size();
    });
}

std::optional<std::size_t> first_difference(const std::vector<row>& a, const std::vector<row>& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t r = 0; r < n; ++r) {
        bool same = a[r].size() == b[r].size();
        // The test of same comes first, so rows of unequal length are never indexed past their
        // end.
        for (std::size_t c = 0; same && c < a[r].size(); ++c) {
            same = same_cell(a[r][c], b[r][c]);
        }
        if (!same) {
            return r;
        }
    }
    // All shared rows are equal here. With 3 and 5 rows the result is 3, the first row only one
    // list has; two empty lists give nullopt.
    if (a.size() != b.size()) {
        return n;
    }
    return std::nullopt;
}

} // namespace sqx_diff
