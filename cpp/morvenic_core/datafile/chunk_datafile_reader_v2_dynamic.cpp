/*
 * Serves rows, ranges and shapes of a datafile whose header gives every element its own shape and
 * byte offsets. Single rows wait for the parsed header and then read just their own bytes, while
 * ranges are cut from the whole deserialised array unless an allocator takes a range of text. A
 * lone row can instead be located in the raw header bytes, which may have been read ahead and are
 * shared between callers under a mutex. Continuations capture a shared pointer to the reader, so
 * references into its parsed header stay valid until the result is built.
 */
#include "morvenic_core/datafile/chunk_datafile_reader_v2_dynamic.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "morvenic_core/datafile/chunk_datafile_reader_v2_header.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/files/buffer_serialized_arrays.hpp"
#include "nd/kinds/array_allocator.hpp"
#include "nd/kinds/range_array.hpp"

namespace morvenic_core {

namespace {

constexpr auto any_thread = async::continuation_target::any_thread;

// A new read of the header's bytes. A read that throws as it starts gives
// a failed read, kept and read again like any other.
async::promise<base::read_buffer> started_header_read(impl::v2_datafile_source& source)
{
    try {
        return source.header_bytes();
    } catch (...) {
        return impl::current_failure<base::read_buffer>();
    }
}

} // namespace

// `header` is taken by value and only its path is moved from; the sizes come from other members,
// so it does not matter in which order the arguments are evaluated.
chunk_datafile_reader_v2_dynamic::chunk_datafile_reader_v2_dynamic(std::shared_ptr<storage::reader> storage,
                                                                   nd::type element_type, datafile_header header,
                                                                   std::uint32_t size, std::int64_t file_offset,
                                                                   std::int64_t file_length)
    : source_(std::move(storage), std::move(header.meta.path), header.meta.size, header.info.header_size, file_offset,
              file_length)
    , element_type_(std::move(element_type))
    , size_(size)
{
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::value(std::int32_t row)
{
    return impl::guarded([&] {
        auto self = shared_self();
        return source_.header(self).then(
            [self, row]() {
                const nd::array_header& header = self->source_.parsed_header();
                // The row is checked against the parsed header before it indexes `offsets`, since
                // a negative row cast to an unsigned index would land far outside the table.
                impl::check_row(row, impl::v2_header_rows(header));
                const auto r = static_cast<std::size_t>(row);
                // Offsets count from the first byte of row data, so the start is added to both
                // ends. With row data at 1000 and offsets 0, 24, 40, row 1 is read from [1024,
                // 1040). The table closes with one offset more than there are shapes, which is why
                // `r + 1` also works for the last listed row.
                const std::int64_t start = self->source_.row_data_start();
                return self->source_
                    .read(start + static_cast<std::int64_t>(header.offsets[r]),
                          start + static_cast<std::int64_t>(header.offsets[r + 1]))
                    .then(
                        [self, row](base::read_buffer&& bytes) {
                            return nd::impl::buffer_element(self->source_.parsed_header(), bytes,
                                                            impl::v2_element_dtype(self->element_type_),
                                                            static_cast<std::uint64_t>(row));
                        },
                        any_thread());
            },
            any_thread());
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::lone_value(std::int32_t row)
{
    // A negative row goes to value(), whose row check deals with it, before it can be cast to an
    // unsigned row below. Once the parsed header has been requested its tables are shared, and
    // walking the raw bytes again for one row would be wasted work.
    if (row < 0 || source_.header_requested()) {
        return value(row);
    }
    return impl::guarded([&] {
        auto self = shared_self();
        return lone_header_bytes().then(
            [self, row](base::read_buffer&& bytes) {
                auto located =
                    impl::locate_v2_row(bytes.span(), self->source_.datafile_length(), static_cast<std::uint64_t>(row));
                // An empty result covers a row out of range as well as bytes that are too short,
                // inconsistent or of a layout the walk does not handle. value() then goes through
                // the parsed header, which settles whether there is a row or an error.
                if (!located) {
                    return self->value(row);
                }
                // `data_start` counts from the beginning of the datafile, so the datafile's own
                // offset within the object is added here; row_data_start() in value() is used as
                // it stands.
                const std::int64_t start = self->source_.file_offset() + located->data_start;
                return self->source_
                    .read(start + static_cast<std::int64_t>(located->begin),
                          start + static_cast<std::int64_t>(located->end))
                    .then(
                        [self, header = std::move(located->header)](base::read_buffer&& row_bytes) {
                            // The located header describes this one row, with its offsets rebased
                            // to begin at 0, so the element index is 0 whatever `row` was. The
                            // header is moved into the continuation because the reader keeps no
                            // copy of it.
                            return nd::impl::buffer_element(header, row_bytes,
                                                            impl::v2_element_dtype(self->element_type_), 0);
                        },
                        any_thread());
            },
            any_thread());
    });
}

void chunk_datafile_reader_v2_dynamic::expect_lone_values()
{
    // From this point lone_value() answers through value(), so bytes read ahead would have no
    // user.
    if (source_.header_requested()) {
        return;
    }
    // The test and the replacement happen under one lock, so two callers cannot both see an empty
    // slot and start two reads. A read still pending or already successful is left in place.
    std::lock_guard lock(ahead_mutex_);
    if (ahead_ && !ahead_->ended_without_value()) {
        return;
    }
    ahead_.emplace(started_header_read(source_));
}

async::promise<base::read_buffer> chunk_datafile_reader_v2_dynamic::lone_header_bytes()
{
    // The shared promise is copied under the lock and asked for its result after the lock is
    // released, so the mutex is not held during get_promise().
    std::optional<async::shared_promise<base::read_buffer>> ahead;
    {
        std::lock_guard lock(ahead_mutex_);
        if (!ahead_) {
            // Nobody said more rows would follow: nothing is kept.
            return source_.header_bytes();
        }
        if (ahead_->ended_without_value()) {
            // The read ahead failed: read again, and keep this one instead.
            ahead_.emplace(started_header_read(source_));
        }
        ahead = ahead_;
    }
    try {
        return ahead->get_promise();
    } catch (const async::shared_promise_cancelled&) {
        // Cancelled meanwhile: read as without it.
        return source_.header_bytes();
    }
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::rows_of_whole(std::int64_t start, std::int64_t end)
{
    auto self = shared_self();
    return source_.whole(self).then(
        [self, start, end](nd::array&& whole) {
            // Checking comes before the casts: a negative bound would otherwise turn into a huge
            // unsigned one. The limit is the size of the deserialised array, not a count from the
            // header.
            impl::check_row_range(start, end, whole.size());
            return nd::range(whole, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
        },
        any_thread());
}

// Works in the order header, row sizes, allocation, one read, wrapping. The sizes are settled
// before the allocator is asked for memory, so a range that has to fall back because of its rows
// does so with nothing allocated.
async::promise<nd::array>
chunk_datafile_reader_v2_dynamic::strings_into_allocator(std::shared_ptr<nd::array_allocator> allocator,
                                                         std::int64_t start, std::int64_t end)
{
    auto self = shared_self();
    return source_.header(self).then(
        [self, allocator = std::move(allocator), start, end]() -> async::promise<nd::array> {
            const nd::array_header& header = self->source_.parsed_header();
            impl::check_row_range(start, end, impl::v2_header_rows(header));
            const auto count = static_cast<std::uint64_t>(end - start);
            auto sizes = std::make_shared<std::vector<std::uint32_t>>();
            sizes->reserve(count);
            std::uint64_t total = 0;
            for (auto r = static_cast<std::size_t>(start); r < static_cast<std::size_t>(end); ++r) {
                // A row's length is the distance to the next offset: offsets 0, 5, 5, 12 give
                // sizes 5, 0, 7 and a total of 12. Sizes are handed over as 32-bit values, so a
                // longer row sends the whole range to the fallback instead of being cut short.
                const std::uint64_t n = header.offsets[r + 1] - header.offsets[r];
                // Nested rows are not characters, and a null row has no text;
                // neither can be handed over as one string.
                if (header.is_nested_element(r) || header.is_null_element(r) ||
                    n > std::numeric_limits<std::uint32_t>::max()) {
                    return self->rows_of_whole(start, end);
                }
                sizes->push_back(static_cast<std::uint32_t>(n));
                total += n;
            }
            auto block = std::make_shared<nd::destination_block>(allocator->allocate_strings(count, total, *sizes));
            // A length of 0 is taken as the allocator declining, and it is tested before the null
            // check so that declining is not reported as an error. A range of empty strings that
            // gets a block of length 0 takes this path too.
            if (block->length == 0) {
                return self->rows_of_whole(start, end);
            }
            // A block larger than the text is accepted; a shorter one, or one without memory, must
            // stop here because the read below writes straight into it.
            if (block->length < total || block->data == nullptr) {
                throw exception(
                    fmt::format("The allocator gave {} bytes for a read of {} bytes", block->length, total));
            }
            const std::int64_t data = self->source_.row_data_start();
            // Rows lie one after another in the row data, so a single read from the first row's
            // offset to the offset after the last row covers the range. The block is shared with
            // the read and with the continuation, which keeps it alive until it is moved into
            // wrap_strings().
            return self->source_
                .read_into(std::span<std::uint8_t>(block->data, static_cast<std::size_t>(block->length)),
                           data + static_cast<std::int64_t>(header.offsets[static_cast<std::size_t>(start)]),
                           data + static_cast<std::int64_t>(header.offsets[static_cast<std::size_t>(end)]), block)
                .then([self, allocator, block, count,
                       sizes]() { return allocator->wrap_strings(std::move(*block), count, *sizes); },
                      any_thread());
        },
        any_thread());
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::range_values(std::int32_t start, std::int32_t end)
{
    return impl::guarded([&] {
        std::shared_ptr<nd::array_allocator> allocator = this->allocator();
        // The allocator is asked about the range last, once it is known to exist and the elements
        // are text. Its acceptance is not final, as it can still decline when asked for memory.
        if (allocator && impl::v2_element_dtype(element_type_) == nd::dtype::str &&
            allocator->accepts_range(*this, start, end)) {
            return strings_into_allocator(std::move(allocator), start, end);
        }
        return rows_of_whole(start, end);
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::all_values()
{
    return source_.whole(shared_from_this());
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::shapes_of(std::int64_t start, std::int64_t end)
{
    auto self = shared_self();
    return source_.header(self).then(
        [self, start, end]() {
            return impl::v2_header_row_shapes(self->source_.parsed_header(),
                                              impl::v2_element_dtype(self->element_type_), start, end);
        },
        any_thread());
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::shape(std::int32_t row)
{
    return impl::guarded([&] {
        auto self = shared_self();
        return source_.header(self).then(
            [self, row]() {
                return impl::v2_header_row_shape_array(self->source_.parsed_header(),
                                                       impl::v2_element_dtype(self->element_type_), row);
            },
            any_thread());
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::range_shapes(std::int32_t start, std::int32_t end)
{
    return impl::guarded([&] { return shapes_of(start, end); });
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::all_shapes()
{
    // The number of rows is known only after the header has arrived, so the range is formed inside
    // the continuation instead of being passed to shapes_of().
    return impl::guarded([&] {
        auto self = shared_self();
        return source_.header(self).then(
            [self]() {
                const nd::array_header& header = self->source_.parsed_header();
                return impl::v2_header_row_shapes(header, impl::v2_element_dtype(self->element_type_), 0,
                                                  static_cast<std::int64_t>(impl::v2_header_rows(header)));
            },
            any_thread());
    });
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::bytes(std::int32_t row)
{
    return value(row);
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::range_bytes(std::int32_t start, std::int32_t end)
{
    // Going through range_values() means that a byte range of text rows may also end up in the
    // allocator's memory.
    return range_values(start, end);
}

async::promise<nd::array> chunk_datafile_reader_v2_dynamic::all_bytes()
{
    return all_values();
}

} // namespace morvenic_core
