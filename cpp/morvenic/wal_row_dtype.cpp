/*
 * Gives the rows of a dynamic array one dtype in two passes. common_row_dtype first scans the rows
 * for a shared dtype and for any difference between them; rows_in_one_dtype then rebuilds the
 * array if there is both a shared dtype and a difference. Otherwise the value goes back untouched,
 * without a copy of its rows.
 */
#include "morvenic/wal_row_dtype.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "icm/vector.hpp"
#include "nd/array_makers.hpp"
#include "nd/dynamic_array.hpp"
#include "nd/kernels_cast.hpp"
#include "nd/kernels_dtype.hpp"

namespace morvenic::impl {

namespace {

// A scalar row counts as one item. A fixed shape with a zero anywhere holds none: (3, 0) is empty
// although its first length is 3.
bool holds_items(const nd::array& row)
{
    if (row.is_null() || row.is_null_value()) {
        return false;
    }
    if (row.ndim() == 0) {
        return true;
    }
    if (row.is_dynamic()) {
        return row.size() > 0;
    }
    const auto s = row.shape();
    return std::find(s.begin(), s.end(), 0) == s.end();
}

// The dtype every row can be given, none when no row holds items or when
// two rows disagree on a dtype other than a number's; and whether a row
// (with items or without) has another dtype.
std::pair<std::optional<nd::dtype>, bool> common_row_dtype(const nd::array& value)
{
    std::optional<nd::dtype> common;
    // `first` comes from the first row that is not null, even an empty one, while `common` comes
    // from rows with items. An empty integer row before a text row gives first = integer, common =
    // text and differ = true, so the empty row is remade as text.
    std::optional<nd::dtype> first;
    bool differ = false;
    const auto n = value.size();
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto row = value[i];
        if (row.is_null() || row.is_null_value()) {
            continue;
        }
        const auto d = row.dtype();
        differ = differ || (first && d != *first);
        first = first.value_or(d);
        if (!holds_items(row)) {
            continue;
        }
        if (!common) {
            common = d;
        } else if (d != *common) {
            if (!nd::is_numeric(d) || !nd::is_numeric(*common)) {
                // `differ` covers just the rows seen so far here, which is enough because the
                // caller gives up on a missing dtype whatever `differ` says.
                return {std::nullopt, differ};
            }
            // Later rows are compared with the promoted dtype, so it can widen again further down
            // the list.
            common = nd::promoted_dtype(*common, d);
        }
    }
    return {common, differ};
}

} // namespace

nd::array rows_in_one_dtype(nd::array value)
{
    if (value.is_null() || value.is_null_value() || !value.is_dynamic() || value.ndim() == 0) {
        return value;
    }
    const auto [common, differ] = common_row_dtype(value);
    if (!common || !differ) {
        return value;
    }
    const auto n = value.size();
    icm::vector<nd::array> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        auto row = value[i];
        // Null rows are passed through as they are and keep their place, so row i of the result is
        // still row i of the value.
        if (!row.is_null() && !row.is_null_value() && row.dtype() != *common) {
            if (holds_items(row)) {
                row = nd::cast(std::move(row), *common);
            } else {
                // An empty row has nothing to cast, so a new one is made: a fixed shape such as
                // (3, 0) is kept, a dynamic row becomes {0}.
                row = nd::make_empty_array(*common, row.is_dynamic() ? icm::shape{0} : row.shape());
            }
        }
        rows.push_back(std::move(row));
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

} // namespace morvenic::impl
