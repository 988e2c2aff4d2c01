/*
 * Builds arrays that have no element buffer of their own to start from: all-zero arrays known by
 * dtype and shape, and structured rows gathered from one column per field.
 */
#include "nd/kinds/array_makers.hpp"

#include <utility>

#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/empty_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/values/dict.hpp"

namespace nd {

array make_empty_array(nd::dtype d, const icm::shape& shape)
{
    return visit_dtype(d, [&]<typename T>(std::type_identity<T>) {
        return array::make_holder<impl::empty_array<T>>(array::ndim_of(shape), d, 0, shape);
    });
}

namespace impl {

namespace {

// A dictionary scalar over the fields, each mapped to element(column).
template <typename Element>
array row_dictionary(const std::map<std::string, nd::array>& columns, Element&& element)
{
    dict::transparent_map fields;
    for (const auto& [name, column] : columns) {
        fields.emplace_hint(fields.end(), name, element(column));
    }
    return scalar_array::make_holder(nd::dict(std::move(fields)));
}

} // namespace

array rows_from_columns(std::uint64_t n, const std::map<std::string, nd::array>& columns, std::uint64_t row)
{
    // A single row indexes its column once, so a field keeps whatever dimensions column[row] has.
    if (n == 1) {
        return row_dictionary(columns, [row](const nd::array& column) { return column[row]; });
    }
    // Row `row` of every column, taken once.
    std::map<std::string, nd::array> row_values;
    // With n = 3 and row = 5, column[5] is taken once per field and then indexed with 0, 1 and 2.
    // With n = 0 the columns are still indexed, but no dictionaries are built.
    for (const auto& [name, column] : columns) {
        row_values.emplace_hint(row_values.end(), name, column[row]);
    }
    icm::vector<nd::array> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(row_dictionary(row_values, [i](const nd::array& values) { return values[i]; }));
    }
    return make_dynamic_array(std::move(rows));
}

} // namespace impl
} // namespace nd
