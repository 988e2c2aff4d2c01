/*
 * Serves the rows of a chunkV2 datafile from the one shape its header records, whose first extent
 * counts rows and whose rest is the shape of each row. A single row of a numeric dtype is found by
 * arithmetic, and only its bytes are read; rows of other dtypes, and ranges when no allocator is
 * set, are cut from the whole-datafile load that the source shares between calls. With an
 * allocator, numeric rows and ranges are read straight into a block it supplies. Shape queries are
 * answered from the recorded shape without touching storage. Continuations capture the reader
 * itself, so the source inside it outlives a pending read.
 */
#include "morvenic_core/datafile/chunk_datafile_reader_v2_static.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/range_array.hpp"

namespace morvenic_core {

namespace {

// Multiplies row counts, extents and strides, throwing on signed 64-bit overflow so that a wrapped
// product never becomes a byte offset. Negative factors are not refused here; callers check those
// themselves.
std::int64_t checked_product(std::int64_t a, std::int64_t b)
{
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        throw exception(fmt::format("A datafile range of {} × {} bytes cannot be read", a, b));
    }
    return out;
}

// The array reader deserialises a flat body of exactly one dictionary as
// that dictionary alone; the datafile still holds one row of it.
nd::array as_rows(nd::array whole, const icm::shape& recorded)
{
    // Zero dimensions under a non-empty recorded shape mark the lone dictionary. Wrapping it in a
    // one-element dynamic array lets row checks and indexing treat it as row 0 of 1.
    if (whole.ndim() == 0 && !recorded.empty()) {
        icm::vector<nd::array> rows;
        rows.push_back(std::move(whole));
        return nd::impl::make_dynamic_array(std::move(rows));
    }
    return whole;
}

} // namespace

chunk_datafile_reader_v2_static::chunk_datafile_reader_v2_static(std::shared_ptr<storage::reader> storage,
                                                                 nd::type element_type, datafile_header header,
                                                                 std::uint32_t size, std::int64_t file_offset,
                                                                 std::int64_t file_length)
    : source_(std::move(storage), std::move(header.meta.path), header.meta.size, header.info.header_size, file_offset,
              file_length)
    , element_type_(std::move(element_type))
    , shape_(std::move(header.info.shape))
    , size_(size)
{
}

// Decides between byte-range reads and the whole load. It looks at the dtype alone; negative
// extents are caught later, in row_stride.
bool chunk_datafile_reader_v2_static::has_fixed_stride() const noexcept
{
    return nd::is_numeric(impl::v2_element_dtype(element_type_));
}

// Drops the row count: a recorded (100, 28, 28) gives (28, 28), and (100) gives the empty shape of
// a scalar row.
icm::shape chunk_datafile_reader_v2_static::row_shape() const
{
    if (shape_.empty()) {
        throw exception(
            fmt::format("The datafile {} records the shape {}, which has no rows", source_.path(), shape_.to_string()));
    }
    return icm::shape::from_range(shape_.begin() + 1, shape_.end());
}

// Bytes from one row to the next: an element width of 4 and rows of (28, 28) give 4 × 28 × 28 =
// 3136. A scalar row keeps just the element width, and a zero extent makes the stride 0.
std::int64_t chunk_datafile_reader_v2_static::row_stride(const icm::shape& row_shape) const
{
    std::int64_t stride = static_cast<std::int64_t>(nd::dtype_width(impl::v2_element_dtype(element_type_)));
    for (const std::int64_t extent : row_shape) {
        if (extent < 0) {
            throw exception(fmt::format("The datafile {} records the shape {}, whose rows have no fixed size",
                                        source_.path(), shape_.to_string()));
        }
        stride = checked_product(stride, extent);
    }
    return stride;
}

// Swaps the row count and keeps the other extents, so 5 rows of a recorded (100, 28, 28) give (5,
// 28, 28).
icm::shape chunk_datafile_reader_v2_static::range_shape(std::int64_t rows) const
{
    if (shape_.empty()) {
        throw exception(
            fmt::format("The datafile {} records the shape {}, which has no rows", source_.path(), shape_.to_string()));
    }
    icm::shape::extent_vector extents(shape_.begin(), shape_.end());
    extents[0] = rows;
    return icm::shape(std::span<const std::int64_t>(extents.data(), extents.size()));
}

// Maps rows [start, end) to absolute offsets in the stored object. With file offset 1000, header
// size 64 and stride 3136, rows [2, 5) become [7336, 16744).
std::pair<std::int64_t, std::int64_t> chunk_datafile_reader_v2_static::byte_range(std::int64_t start, std::int64_t end,
                                                                                  std::int64_t stride) const
{
    std::int64_t data_start = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
    // The operands of || run left to right, so data_start is filled before the two later sums use
    // it.
    if (__builtin_add_overflow(source_.file_offset(), source_.header_size(), &data_start) ||
        __builtin_add_overflow(data_start, checked_product(start, stride), &first) ||
        __builtin_add_overflow(data_start, checked_product(end, stride), &last)) {
        throw exception(
            fmt::format("Rows [{}, {}) of the datafile {} lie beyond any byte offset", start, end, source_.path()));
    }
    return {first, last};
}

async::promise<nd::array> chunk_datafile_reader_v2_static::rows_of_whole(std::int64_t start, std::int64_t end)
{
    auto self = shared_self();
    return source_.whole(self).then(
        [self, start, end](nd::array&& loaded) {
            const nd::array whole = as_rows(std::move(loaded), self->shape_);
            // The range is checked against the rows actually loaded, and before the casts below,
            // which would turn a negative start into a huge index.
            impl::check_row_range(start, end, whole.size());
            return nd::range(whole, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
        },
        async::continuation_target::any_thread());
}

// Callers must have made sure that an allocator is set, the dtype is numeric and the rows are in
// range; `shape` must describe exactly those rows.
async::promise<nd::array> chunk_datafile_reader_v2_static::read_into_allocator(std::int64_t start, std::int64_t end,
                                                                               icm::shape shape)
{
    const std::shared_ptr<nd::array_allocator> allocator = this->allocator();
    const nd::dtype dtype = impl::v2_element_dtype(element_type_);
    const std::int64_t stride = row_stride(row_shape());
    const auto [first, last] = byte_range(start, end, stride);
    auto block = std::make_shared<nd::destination_block>(
        allocator->allocate(static_cast<std::uint64_t>(last - first), dtype, shape));
    // A null block is accepted only for an empty read, since nothing is then written through it.
    if (block->length < static_cast<std::uint64_t>(last - first) || (block->data == nullptr && last > first)) {
        throw exception(fmt::format("The allocator gave {} bytes for a read of {} bytes", block->length, last - first));
    }
    auto self = shared_self();
    // The block is also passed as the owner of the destination, so its memory stays alive until
    // writing stops, even if the promise is cancelled.
    return source_
        .read_into(std::span<std::uint8_t>(block->data, static_cast<std::size_t>(block->length)), first, last, block)
        .then(
            [self, allocator, block, dtype, shape = std::move(shape)]() mutable {
                // Only once the read has succeeded is the block moved out and handed to the
                // resulting array.
                return nd::wrap_read_block(*allocator, std::move(*block), dtype, shape);
            },
            async::continuation_target::any_thread());
}

async::promise<nd::array> chunk_datafile_reader_v2_static::value(std::int32_t row)
{
    return impl::guarded([&]() -> async::promise<nd::array> {
        if (!has_fixed_stride()) {
            auto self = shared_self();
            return source_.whole(self).then(
                [self, row](nd::array&& loaded) {
                    const nd::array whole = as_rows(std::move(loaded), self->shape_);
                    // Without a fixed stride the row count comes from the loaded array, so this
                    // check has to wait for the load.
                    impl::check_row(row, whole.size());
                    return whole[static_cast<std::uint64_t>(row)];
                },
                async::continuation_target::any_thread());
        }
        impl::check_row(row, size_);
        icm::shape shape = row_shape();
        if (allocator()) {
            // Widened before adding 1, because the largest 32-bit row number would overflow.
            return read_into_allocator(row, std::int64_t{row} + 1, std::move(shape));
        }
        const auto [first, last] = byte_range(row, std::int64_t{row} + 1, row_stride(shape));
        auto self = shared_self();
        return source_.read(first, last)
            .then([self, shape = std::move(shape), dtype = impl::v2_element_dtype(element_type_)](
                      base::read_buffer&& bytes) { return nd::adapt_buffer(std::move(bytes), shape, dtype); },
                  async::continuation_target::any_thread());
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_static::range_values(std::int32_t start, std::int32_t end)
{
    return impl::guarded([&]() -> async::promise<nd::array> {
        // Without an allocator even a numeric range goes through the whole load, which later calls
        // then reuse.
        if (allocator() && has_fixed_stride()) {
            impl::check_row_range(start, end, size_);
            return read_into_allocator(start, end, range_shape(std::int64_t{end} - start));
        }
        return rows_of_whole(start, end);
    });
}

// Needs no guard of its own for load errors: the source already returns them as a failed promise.
async::promise<nd::array> chunk_datafile_reader_v2_static::all_values()
{
    auto self = shared_self();
    return source_.whole(self).then([self](nd::array&& whole) { return as_rows(std::move(whole), self->shape_); },
                                    async::continuation_target::any_thread());
}

// The row number is unused because all rows share one shape.
async::promise<nd::array> chunk_datafile_reader_v2_static::shape(std::int32_t)
{
    return impl::guarded([&] {
        return async::make_fulfilled_promise(nd::make_empty_array(impl::v2_element_dtype(element_type_), row_shape()));
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_static::range_shapes(std::int32_t start, std::int32_t end)
{
    return impl::guarded([&] {
        if (end < start) {
            throw exception(fmt::format("The row range [{}, {}) is reversed", start, end));
        }
        // Rows [2, 5) of a recorded (100, 28, 28) give an array of shape (3, 28, 28); an empty
        // range gives a first extent of 0.
        return async::make_fulfilled_promise(
            nd::make_empty_array(impl::v2_element_dtype(element_type_), range_shape(std::int64_t{end} - start)));
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_static::all_shapes()
{
    return impl::guarded([&] {
        return async::make_fulfilled_promise(nd::make_empty_array(impl::v2_element_dtype(element_type_), shape_));
    });
}

// Gives the same array as value(), not the serialised bytes; the range and whole variants below
// forward in the same way.
async::promise<nd::array> chunk_datafile_reader_v2_static::bytes(std::int32_t row)
{
    return value(row);
}

async::promise<nd::array> chunk_datafile_reader_v2_static::range_bytes(std::int32_t start, std::int32_t end)
{
    return range_values(start, end);
}

async::promise<nd::array> chunk_datafile_reader_v2_static::all_bytes()
{
    return all_values();
}

} // namespace morvenic_core
