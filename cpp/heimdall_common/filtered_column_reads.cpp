// Reads of a filtered column: single positions, ranges of values, shapes
// and bytes, with the missing-row marker read as a null row everywhere.
#include <algorithm>
#include <limits>
#include <utility>

#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/row_rules.hpp"
#include "heimdall_common/sample_arrays.hpp"
#include "icm/vector.hpp"
#include "nd/dynamic_array.hpp"

namespace heimdall_common::impl {

using async::targets::here;
using mapping = icm::index_mapping_t<long>;

async::promise<nd::array> filtered_column::request_sample(std::int64_t position, storage::fetch_options options)
{
    const std::int64_t r = source_row(position);
    if (is_marker(r)) {
        return fulfilled(null_value());
    }
    return sample_of(*source_, r, options);
}

async::promise<nd::array> filtered_column::request_sample(std::int64_t position, std::span<const std::int64_t> indices,
                                                          storage::fetch_options options)
{
    const std::int64_t r = source_row(position);
    if (is_marker(r)) {
        return fulfilled(null_value());
    }
    return source_->request_sample(normalize_row(r, source_->size()), indices, options);
}

async::promise<nd::array> filtered_column::request_sample_variant_a(std::int64_t position, bool decode_stored_bytes,
                                                                    storage::fetch_options options)
{
    const std::int64_t r = source_row(position);
    if (is_marker(r)) {
        return fulfilled(null_value());
    }
    return source_->request_sample_variant_a(normalize_row(r, source_->size()), decode_stored_bytes, options);
}

async::promise<nd::array> filtered_column::request_sample_variant_b(std::int64_t position, std::int64_t first,
                                                                    std::int64_t second,
                                                                    storage::fetch_options options)
{
    const std::int64_t r = source_row(position);
    if (is_marker(r)) {
        return fulfilled(null_value());
    }
    return source_->request_sample_variant_b(normalize_row(r, source_->size()), first, second, options);
}

async::promise<nd::array> filtered_column::request_sample_shape(std::int64_t position, storage::fetch_options options)
{
    return read_one(source_row(position), read_kind::shape, options);
}

async::promise<nd::array> filtered_column::request_bytes(std::int64_t position, storage::fetch_options options)
{
    return read_one(source_row(position), read_kind::bytes, options);
}

async::promise<nd::array> filtered_column::request_range(std::int64_t start, std::int64_t end,
                                                         storage::fetch_options options,
                                                         std::shared_ptr<nd::array_allocator>)
{
    return read_span(start, end, read_kind::value, options);
}

async::promise<nd::array> filtered_column::request_range_shape(std::int64_t start, std::int64_t end,
                                                               storage::fetch_options options)
{
    return read_span(start, end, read_kind::shape, options);
}

async::promise<nd::array> filtered_column::request_range_bytes(std::int64_t start, std::int64_t end,
                                                               storage::fetch_options options)
{
    return read_span(start, end, read_kind::bytes, options);
}

async::promise<nd::array> filtered_column::read_one(std::int64_t row, read_kind kind, storage::fetch_options options)
{
    if (is_marker(row)) {
        return fulfilled(null_value());
    }
    switch (kind) {
    case read_kind::value:
        return sample_of(*source_, row, options);
    case read_kind::shape:
        return shape_of(*source_, row, options);
    case read_kind::bytes:
        break;
    }
    return bytes_of(*source_, row, options);
}

async::promise<nd::array> filtered_column::read_span(std::int64_t start, std::int64_t end, read_kind kind,
                                                     storage::fetch_options options)
{
    const auto interval = normalize_interval(start, end, size());
    if (interval.start == interval.end) {
        return fulfilled(nd::array());
    }
    const std::int64_t n = source_->size();
    // A unit-step window over the source is read as it is: its rows are one
    // contiguous block, so no view is needed.
    if (rows_.kind() == mapping::trivial_kind ||
        (rows_.kind() == mapping::slice_kind && rows_.slice_step() == 1)) {
        const std::int64_t first = rows_[static_cast<std::size_t>(interval.start)];
        const std::int64_t last = rows_[static_cast<std::size_t>(interval.end - 1)];
        if (last < n) {
            switch (kind) {
            case read_kind::value:
                return range_of(*source_, first, last + 1, options);
            case read_kind::shape:
                return shapes_of(*source_, first, last + 1, options);
            case read_kind::bytes:
                return bytes_range_of(*source_, first, last + 1, options);
            }
        }
    }

    const auto k = static_cast<std::size_t>(interval.end - interval.start);
    icm::vector<long> picked;
    picked.reserve(k);
    long lo = std::numeric_limits<long>::max();
    long hi = std::numeric_limits<long>::min();
    for (std::int64_t p = interval.start; p < interval.end; ++p) {
        const long r = rows_[static_cast<std::size_t>(p)];
        picked.push_back(r);
        lo = std::min(lo, r);
        hi = std::max(hi, r);
    }

    // Scattered rows, and every byte read of a general selection, go row by
    // row so that a few far-apart rows never pull in the span between them.
    if (kind == read_kind::bytes || 2 * static_cast<std::int64_t>(k) < hi - lo) {
        std::vector<async::promise<nd::array>> reads;
        reads.reserve(k);
        for (const long r : picked) {
            reads.push_back(read_one(r, kind, options));
        }
        return join_rows(std::move(reads));
    }

    const bool with_marker = hi == n;
    mapping selection = mapping::list(std::move(picked));
    const nd::dtype null_dtype = dtype_of(type());
    auto view = [selection, lo, with_marker, null_dtype](nd::array block) {
        if (with_marker) {
            block = append_null_row(block, null_dtype);
        }
        return make_filtered_sample_array(std::move(block), selection, lo);
    };
    if (lo == n) {
        // Every selected position is the marker: nothing to read.
        return fulfilled(make_filtered_sample_array(
            nd::impl::make_dynamic_array(icm::vector<nd::array>{null_row(null_dtype)}), std::move(selection), lo));
    }
    const std::int64_t block_end = with_marker ? hi : hi + 1;
    auto block = kind == read_kind::value ? range_of(*source_, lo, block_end, options)
                                          : shapes_of(*source_, lo, block_end, options);
    return std::move(block).then(std::move(view), here());
}

} // namespace heimdall_common::impl
