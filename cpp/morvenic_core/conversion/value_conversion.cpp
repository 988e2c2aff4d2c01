/*
 * Routes each conversion and decode to the code for the column type's kind, and gives sequence
 * rows without items the shape their type fixes. The four conversion functions visit the type's
 * variant and sort its record at compile time into media records, nullable or link wrappers, and
 * the rest, which reach the impl::kind_ functions by overload. The shaping functions stand apart
 * from that dispatch: they derive one target form from the type, then test rows against it. No
 * state is kept between calls.
 */
#include "morvenic_core/conversion/value_conversion.hpp"

#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "morvenic_core/conversion/impl/kind_converters.hpp"
#include "morvenic_core/conversion/nested_conversion.hpp"
#include "morvenic_core/media/media_conversion.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"

namespace morvenic_core {

namespace {

// A record type listed neither here nor in is_nested_record falls through to the impl::kind_
// overloads, so a new kind needs either an entry or a full set of those overloads.
template <typename R>
inline constexpr bool is_media_record =
    std::is_same_v<R, image_type> || std::is_same_v<R, binary_mask_type> || std::is_same_v<R, segment_mask_type> ||
    std::is_same_v<R, video_type> || std::is_same_v<R, medical_type> || std::is_same_v<R, audio_type> ||
    std::is_same_v<R, mesh_type>;

template <typename R>
inline constexpr bool is_nested_record = std::is_same_v<R, nullable_type> || std::is_same_v<R, link_type>;

// Every record other than nullable_type selects link_conversion, so this is to be used only behind
// is_nested_record.
template <typename R>
using nested_converter = std::conditional_t<std::is_same_v<R, nullable_type>, nullable_conversion, link_conversion>;

// The empty row of a sequence type whose inner items are plain arrays of
// fixed extents, at least one: the items' dtype and (0, item extents...);
// of a sequence of structs: an object array of extent 0.
struct empty_row {
    nd::dtype dtype;
    std::vector<std::int64_t> extents;
};

// Items of shape (4, 2) give extents {0, 4, 2} with the items' dtype. Items of no dimensions, of
// dynamic shape or with an open extent give nothing, and their rows stay as they are.
std::optional<empty_row> empty_row_of(const type& t)
{
    const auto* sequence = t.get_if<sequence_type>();
    // The null test on the inner type must precede the calls made through it.
    if (sequence == nullptr || !sequence->inner || sequence->inner->is_link() || sequence->inner->is_nullable()) {
        return std::nullopt;
    }
    const auto item = sequence->inner->element_type();
    if (item.is_struct()) {
        // Items are dictionaries: a row without any is an empty array of them.
        return empty_row{nd::dtype::object, {0}};
    }
    const auto& shape = item.shape();
    if (shape.is_dynamic() || shape.size() == 0 || shape.size() >= 255) {
        return std::nullopt;
    }
    // The leading 0 is the row's own item count; the item extents follow it.
    std::vector<std::int64_t> extents{0};
    for (const auto extent : shape) {
        // A negative extent is not fixed, and a single one is enough to leave the whole row form
        // undetermined.
        if (extent < 0) {
            return std::nullopt;
        }
        extents.push_back(extent);
    }
    return empty_row{item.dtype(), std::move(extents)};
}

// The null tests come first, so a missing row is never turned into an empty one.
bool has_no_items(const nd::array& row)
{
    return !row.is_null() && !row.is_null_value() && row.ndim() >= 1 && row.ndim() < 255 && row.size() == 0;
}

// Compares the number of dimensions and the dtype, not the extents. For a target of (0, 4, 2), an
// empty row of shape (0) is replaced.
bool needs_shape(const empty_row& empty, const nd::array& row)
{
    return has_no_items(row) && (row.ndim() != empty.extents.size() || row.dtype() != empty.dtype);
}

nd::array shaped_row(const empty_row& empty, nd::array row)
{
    if (!needs_shape(empty, row)) {
        return row;
    }
    return nd::make_empty_array(empty.dtype, icm::shape(std::span<const std::int64_t>(empty.extents)));
}

} // namespace

nd::array shaped_sequence_row(const type& t, nd::array row)
{
    const auto empty = empty_row_of(t);
    return empty ? shaped_row(*empty, std::move(row)) : row;
}

// Looks for a first row to reshape before building anything, so a batch that needs no change, or
// has no rows, comes back as the same array.
nd::array shaped_sequence_rows(const type& t, nd::array rows)
{
    const auto empty = empty_row_of(t);
    if (!empty || rows.is_null() || rows.is_null_value() || rows.ndim() == 0) {
        return rows;
    }
    const std::uint64_t n = rows.size();
    std::uint64_t first_empty = n;
    for (std::uint64_t i = 0; i < n && first_empty == n; ++i) {
        if (needs_shape(*empty, rows[i])) {
            first_empty = i;
        }
    }
    if (first_empty == n) {
        return rows;
    }
    icm::vector<nd::array> shaped;
    shaped.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Rows before first_empty were already tested by the scan. With rows of 3, 0 and 2 items
        // first_empty is 1: row 0 is taken over directly, rows 1 and 2 go through shaped_row.
        shaped.push_back(i < first_empty ? rows[i] : shaped_row(*empty, rows[i]));
    }
    return nd::impl::make_dynamic_array(std::move(shaped));
}

// All branches must return the same promise type for std::visit. Only the branch of the held
// record runs, so moving the value in each of them is sound; media conversions take no context.
async::promise<nd::array> convert_sample(const type& t, nd::array value, convert_context* context)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (is_media_record<R>) {
                return media_convert_sample(std::move(value), record);
            } else if constexpr (is_nested_record<R>) {
                return nested_converter<R>::convert_sample(record, std::move(value), context);
            } else {
                return impl::kind_convert_sample(record, std::move(value), context);
            }
        },
        t.value());
}

async::promise<nd::array> convert_batch(const type& t, nd::array batch, convert_context* context)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (is_media_record<R>) {
                return media_convert_batch(std::move(batch), record);
            } else if constexpr (is_nested_record<R>) {
                return nested_converter<R>::convert_batch(record, std::move(batch), context);
            } else {
                return impl::kind_convert_batch(record, std::move(batch), context);
            }
        },
        t.value());
}

async::promise<nd::array> decode_sample(const type& t, nd::array value, convert_context* context)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (is_media_record<R>) {
                return media_decode_sample(std::move(value), record);
            } else if constexpr (is_nested_record<R>) {
                return nested_converter<R>::decode_sample(record, std::move(value), context);
            } else {
                return impl::kind_decode_sample(record, std::move(value), context);
            }
        },
        t.value());
}

async::promise<nd::array> decode_batch(const type& t, nd::array batch, convert_context* context)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (is_media_record<R>) {
                return media_decode_batch(std::move(batch), record);
            } else if constexpr (is_nested_record<R>) {
                return nested_converter<R>::decode_batch(record, std::move(batch), context);
            } else {
                return impl::kind_decode_batch(record, std::move(batch), context);
            }
        },
        t.value());
}

// Looks at the outermost record only: a dict inside a nullable or sequence type takes the other
// branch.
nd::array rewrite_batch(const type& t, nd::array batch)
{
    return std::visit(
        [&](const auto& record) {
            using R = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<R, dict_type>) {
                return impl::dict_rows_to_text(batch);
            } else {
                // The batch is captured by reference, so without the move this return would copy
                // it.
                return std::move(batch);
            }
        },
        t.value());
}

convert_context::~convert_context() = default;

} // namespace morvenic_core
