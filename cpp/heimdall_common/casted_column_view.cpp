/*
 * Presents a column under another element dtype by passing reads on to the wrapped column and
 * converting the arrays when they arrive. Value reads settle their rows against the wrapped column
 * and then go through the private cast(); shape reads skip that step, since a conversion leaves
 * shapes alone. Byte reads are refused at the call.
 */
#include "heimdall_common/casted_column_view.hpp"

#include <utility>

#include "heimdall/exceptions.hpp"
#include "heimdall_common/row_rules.hpp"
#include "nd/kernels/kernels_cast.hpp"

namespace heimdall_common {

using async::targets::here;

std::shared_ptr<heimdall::column_view> casted_column_view::make(const std::shared_ptr<heimdall::column_view>& column,
                                                                nd::dtype target)
{
    return std::make_shared<casted_column_view>(column->shared_from_this(), target);
}

morvenic_core::type casted_column_view::type() const
{
    // Only the shape survives from the wrapped element type: int32 elements of shape [3] cast to
    // float32 are reported as generic float32 of shape [3].
    const nd::type element = source_->type().element_type();
    return morvenic_core::type::make_generic(nd::type(target_, element.shape()));
}

std::int64_t casted_column_view::sequence_length(std::int64_t row) const
{
    // With 5 wrapped rows, row 5 and above give 0 without asking the source; a negative row passes
    // this test and reaches the source as it is.
    return row >= source_->size() ? 0 : source_->sequence_length(row);
}

async::promise<nd::array> casted_column_view::request_shapes(storage::fetch_options options)
{
    // Rows keep their positions, so the source's whole-column answer fits as it stands and the
    // base class's range read over [0, size()) is not needed.
    return source_->request_shapes(options);
}

async::promise<nd::array> casted_column_view::request_bytes(std::int64_t, storage::fetch_options)
{
    throw heimdall::invalid_operation("Can't fetch bytes of the casted column.");
}

async::promise<nd::array> casted_column_view::request_range_bytes(std::int64_t, std::int64_t, storage::fetch_options)
{
    throw heimdall::invalid_operation("Can't fetch bytes of the casted column.");
}

// Capturing a copy of the dtype instead of `this` lets the read complete after the view has been
// destroyed. The promise passed in is consumed.
async::promise<nd::array> casted_column_view::cast(async::promise<nd::array> read) const
{
    // The continuation captures only the target dtype.
    return std::move(read).then([target = target_](nd::array value) { return nd::cast(std::move(value), target); },
                                here());
}

async::promise<nd::array> casted_column_view::request_sample(std::int64_t row, storage::fetch_options options)
{
    return cast(sample_of(*source_, row, options));
}

async::promise<nd::array> casted_column_view::request_sample(std::int64_t row, std::span<const std::int64_t> indices,
                                                             storage::fetch_options options)
{
    return cast(source_->request_sample(normalize_row(row, source_->size()), indices, options));
}

async::promise<nd::array> casted_column_view::request_sample_variant_a(std::int64_t row, bool decode_stored_bytes,
                                                                       storage::fetch_options options)
{
    // The base class throws for both variants; this adapter forwards them with their extra
    // arguments untouched and converts only the result.
    return cast(source_->request_sample_variant_a(normalize_row(row, source_->size()), decode_stored_bytes, options));
}

async::promise<nd::array> casted_column_view::request_sample_variant_b(std::int64_t row, std::int64_t first,
                                                                       std::int64_t second,
                                                                       storage::fetch_options options)
{
    return cast(source_->request_sample_variant_b(normalize_row(row, source_->size()), first, second, options));
}

async::promise<nd::array> casted_column_view::request_range(std::int64_t start, std::int64_t end,
                                                            storage::fetch_options options,
                                                            std::shared_ptr<nd::array_allocator>)
{
    // The allocator argument is dropped: neither the wrapped read nor the cast receives it, so
    // callers can't count on the result lying in its memory.
    return cast(range_of(*source_, start, end, options));
}

async::promise<nd::array> casted_column_view::request_sample_shape(std::int64_t row, storage::fetch_options options)
{
    // The array returned holds a shape, not values, so it must not go through cast().
    return shape_of(*source_, row, options);
}

async::promise<nd::array> casted_column_view::request_range_shape(std::int64_t start, std::int64_t end,
                                                                  storage::fetch_options options)
{
    return shapes_of(*source_, start, end, options);
}

} // namespace heimdall_common
