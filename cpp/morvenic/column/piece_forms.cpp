#include "morvenic/column/piece_forms.hpp"

#include <memory>
#include <optional>
#include <variant>

#include "base/read_buffer.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"

namespace morvenic::impl {

namespace {

// The rows of a piece as the chunk writer counts them: along its first
// dimension, none without one.
std::uint64_t rows_in(const nd::array& rows)
{
    if (rows.is_null()) {
        return 0;
    }
    const icm::shape shape = rows.shape();
    return shape.empty() ? 0 : static_cast<std::uint64_t>(shape[0]);
}

bool is_missing(const nd::array& row) noexcept
{
    return row.is_null() || row.is_null_value();
}

bool is_mask(const morvenic_core::type& column_type) noexcept
{
    return column_type.get_if<morvenic_core::binary_mask_type>() != nullptr ||
           column_type.get_if<morvenic_core::segment_mask_type>() != nullptr;
}

// A one-dimensional bytes array over the row's bytes, sharing them.
nd::array as_file_bytes(const nd::array& row)
{
    auto evaluated = std::make_shared<const nd::array>(nd::eval(row));
    const auto bytes = evaluated->data();
    const icm::shape shape({static_cast<std::int64_t>(bytes.size())});
    return nd::adapt_buffer(base::read_buffer(bytes.data(), bytes.size(), std::move(evaluated)), shape,
                            nd::dtype::bytes);
}

// A sequence of nullable items whose items are not structs is written in
// the sequence layout of the items' own dtype: each item a sample of its
// value, a null item an empty sample (which the layout reads back as a null).
bool stores_nullable_items_plain(const morvenic_core::type& column_type)
{
    const auto* sequence = column_type.get_if<morvenic_core::sequence_type>();
    if (sequence == nullptr || !sequence->inner->is_nullable() || sequence->inner->is_link()) {
        return false;
    }
    return !column_type.stored_type().is_struct();
}

// The row's items as samples of the sequence layout: the value of each
// {is_null, value} pair, which for a null item is the inner type's null
// value. A row of no items, or one already plain, is kept.
nd::array plain_items(nd::array row)
{
    if (is_missing(row) || row.dtype() != nd::dtype::object || row.ndim() == 0) {
        return row;
    }
    const auto n = rows_in(row);
    icm::vector<nd::array> items;
    items.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        items.push_back(nd::element_at(row[j], 0).at("value"));
    }
    return nd::impl::make_dynamic_array(std::move(items));
}

nd::array rows_with_plain_items(nd::array rows)
{
    const auto n = rows_in(rows);
    icm::vector<nd::array> list;
    list.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        list.push_back(plain_items(rows[i]));
    }
    return nd::impl::make_dynamic_array(std::move(list));
}

} // namespace

nd::array stored_rows(const morvenic_core::type& column_type, nd::array rows)
{
    if (stores_nullable_items_plain(column_type)) {
        return rows_with_plain_items(std::move(rows));
    }
    if (column_type.get_if<morvenic_core::mesh_type>() == nullptr || !rows.is_dynamic()) {
        return rows;
    }
    const auto n = rows_in(rows);
    bool converted = false;
    for (std::uint64_t i = 0; i < n && !converted; ++i) {
        const nd::array row = rows[i];
        converted = !is_missing(row) && row.dtype() == nd::dtype::uint8;
    }
    if (!converted) {
        return rows;
    }
    icm::vector<nd::array> list;
    list.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        nd::array row = rows[i];
        if (!is_missing(row) && row.dtype() == nd::dtype::uint8) {
            list.push_back(as_file_bytes(row));
        } else {
            list.push_back(std::move(row));
        }
    }
    return nd::impl::make_dynamic_array(std::move(list));
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> same_dimension_runs(const morvenic_core::type& column_type,
                                                                         const morvenic_core::datafile_format& format,
                                                                         const nd::array& rows)
{
    const auto n = rows_in(rows);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    // Rows of one regular array share their number of dimensions.
    if (!is_mask(column_type) || !std::holds_alternative<morvenic_core::chunk_datafile_format>(format) ||
        !rows.is_dynamic()) {
        runs.emplace_back(0, n);
        return runs;
    }
    std::uint64_t start = 0;
    std::optional<std::uint8_t> dimensions;
    for (std::uint64_t i = 0; i < n; ++i) {
        const nd::array row = rows[i];
        if (is_missing(row)) {
            continue;
        }
        if (dimensions && row.ndim() != *dimensions) {
            runs.emplace_back(start, i);
            start = i;
        }
        dimensions = row.ndim();
    }
    runs.emplace_back(start, n);
    return runs;
}

} // namespace morvenic::impl
