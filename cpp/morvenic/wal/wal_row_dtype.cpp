#include "morvenic/wal/wal_row_dtype.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "icm/vector.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/values/dict.hpp"

namespace morvenic::impl {

namespace {

bool is_list(const nd::array& value)
{
    return !value.is_null() && !value.is_null_value() && value.is_dynamic() && value.ndim() > 0;
}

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
std::pair<std::optional<nd::dtype>, bool> common_row_dtype(const icm::vector<nd::array>& rows)
{
    std::optional<nd::dtype> common;
    std::optional<nd::dtype> first;
    bool differ = false;
    for (const auto& row : rows) {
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
                return {std::nullopt, differ};
            }
            common = nd::promoted_dtype(*common, d);
        }
    }
    return {common, differ};
}

std::pair<nd::array, bool> in_one_dtype(nd::array value);

bool is_dictionary(const nd::array& value)
{
    return !value.is_null() && !value.is_null_value() && value.dtype() == nd::dtype::object && value.ndim() == 0;
}

// A dictionary whose values are each in one dtype.
std::pair<nd::array, bool> dictionary_in_one_dtype(nd::array value)
{
    const auto d = nd::element_at(value, 0);
    nd::dict::byte_ordered_map fields;
    bool changed = false;
    for (const auto& key : d.keys()) {
        auto [field, field_changed] = in_one_dtype(d.at(key));
        changed = changed || field_changed;
        fields.emplace(key, std::move(field));
    }
    if (!changed) {
        return {std::move(value), false};
    }
    return {nd::impl::scalar_array::make_holder(nd::dict(std::move(fields))), true};
}

// The value in one dtype, and whether that changed it. Lists inside the
// rows, and inside the dictionaries of struct rows, are brought into one
// dtype first; each call goes one list or dictionary level deeper, so the
// depth is bounded by the value's nesting.
std::pair<nd::array, bool> in_one_dtype(nd::array value)
{
    if (is_dictionary(value)) {
        return dictionary_in_one_dtype(std::move(value));
    }
    if (!is_list(value)) {
        return {std::move(value), false};
    }
    const auto n = value.size();
    icm::vector<nd::array> rows;
    rows.reserve(n);
    bool changed = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto [row, row_changed] = in_one_dtype(value[i]);
        changed = changed || row_changed;
        rows.push_back(std::move(row));
    }
    const auto [common, differ] = common_row_dtype(rows);
    if (common && differ) {
        changed = true;
        for (auto& row : rows) {
            if (row.is_null() || row.is_null_value() || row.dtype() == *common) {
                continue;
            }
            row = holds_items(row) ? nd::cast(std::move(row), *common)
                                   : nd::make_empty_array(*common, row.is_dynamic() ? icm::shape{0} : row.shape());
        }
    }
    if (!changed) {
        return {std::move(value), false};
    }
    return {nd::impl::make_dynamic_array(std::move(rows)), true};
}

} // namespace

nd::array rows_in_one_dtype(nd::array value)
{
    return in_one_dtype(std::move(value)).first;
}

} // namespace morvenic::impl
