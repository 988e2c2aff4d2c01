/*
 * Reads a sequence chunk in parts: first just the header, then the bytes of the items a request
 * needs. The header load begins with a probe and goes on in steps until sequence_header_extent is
 * satisfied, then yields the parsed tables and item offsets shared by later requests. after_header
 * runs a builder on those tables, and after_item requests one item through pieces_ and hands over
 * its bytes. Shape reads stop at the header, while value and byte reads continue to the items. An
 * item can be requested only once the header is loaded.
 */
#include "morvenic_core/datafile/sequence_partial_chunk.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "chunk_format/chunk_arrays.hpp"
#include "chunk_format/exception.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/datafile/chunk_reader_support.hpp"
#include "morvenic_core/datafile/sequence_chunk_layout.hpp"
#include "morvenic_core/datafile/sequence_item_arrays.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "storage/dispatch/reader.hpp"

namespace chunk_format::impl {

namespace {

using value = shared_load::value;

// A row count of zero or less gives 0 instead of a wrapped, huge limit.
std::uint64_t max_sequences(const chunk_column& column) noexcept
{
    return column.expected_samples > 0 ? std::uint64_t(column.expected_samples) : 0;
}

// `first` followed by the leading `count` bytes of `more`, in one buffer.
base::read_buffer joined(const base::read_buffer& first, const base::read_buffer& more, std::uint64_t count)
{
    // Copies both parts into one run of bytes, since the extent function and the parser each need
    // the header contiguous. `more` must hold at least `count` bytes, which the caller checks.
    icm::vector<std::uint8_t> bytes;
    bytes.reserve(first.size() + count);
    bytes.insert(bytes.end(), first.begin(), first.end());
    bytes.insert(bytes.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(count));
    return base::read_buffer::adopt(std::move(bytes));
}

nd::array bytes_array(base::read_buffer bytes)
{
    // The shape is made before the buffer is moved away, because it needs the size.
    const icm::shape shape({static_cast<std::int64_t>(bytes.size())});
    return nd::adapt_buffer(std::move(bytes), shape, nd::dtype::bytes);
}

// Has the parameters after_item gives its builder, so it can be passed there directly; the tables
// are not needed for raw bytes.
nd::array item_bytes(const partial_chunk_data&, base::read_buffer bytes)
{
    return bytes_array(std::move(bytes));
}

// The items of sequence s, each as the promise `item(k)` gives, stacked once
// all are done; a sequence without items is an empty array of `values_dtype`
// when the items are values, and as stack_arrays gives it otherwise.
template <typename F>
auto stack_sequence_items(const partial_chunk_data& data, std::int32_t s, F item, std::optional<nd::dtype> values_dtype)
{
    // `item` is called for the whole range before anything is waited for, so the requests are all
    // started up front and callers may capture by reference.
    const auto [first, end] = sequence_items(data.header().sequences, data.sample_count(), s);
    std::vector<async::promise<nd::array>> items;
    items.reserve(end - first);
    for (std::uint64_t k = first; k < end; ++k) {
        items.push_back(item(k));
    }
    if (values_dtype) {
        return stack_items_when_all(std::move(items), *values_dtype);
    }
    return stack_when_all(std::move(items));
}

} // namespace

sequence_partial_chunk::sequence_partial_chunk(chunk_location location, chunk_column column)
    : location_(std::move(location))
    , column_(std::move(column))
{
}

sequence_partial_chunk::~sequence_partial_chunk()
{
    // Item requests and the header load are separate pieces of work, so each is ended on its own.
    pieces_.cancel_all();
    header_->abandon();
}

async::promise<value> sequence_partial_chunk::load_header(std::int32_t priority) const
{
    auto self = shared_from_this();
    // A chunk shorter than the probe is asked for only up to its own end.
    const std::uint64_t probe = std::min(header_probe_bytes, location_.length);
    return read_chunk_range(location_, 0, probe, priority)
        .then(
            [self, probe, priority](base::read_buffer&& bytes) {
                // Bytes past the chunk belong to whatever follows it.
                const std::size_t within = std::min<std::uint64_t>(bytes.size(), probe);
                // A short first read is no error here: continue_header works out what is missing
                // and asks for it.
                return self->continue_header(bytes.subspan(0, within), priority);
            },
            work_target());
}

// Repeats until the header is complete. Holding 30 bytes of a 70-byte header, it may learn that 42
// are needed, read [30, 42), then find the next count and ask for 58, then 70. Each round supplies
// exactly the extent asked for, so the next call can read at least one more count and the steps
// come to an end.
async::promise<value> sequence_partial_chunk::continue_header(base::read_buffer have, std::int32_t priority) const
{
    const std::uint64_t extent = sequence_header_extent(have.span());
    // Tested before the next read is issued, so a damaged count cannot send the read beyond the
    // chunk.
    if (extent > location_.length) {
        throw chunk_corrupted("chunk header of at least " + std::to_string(extent) + " bytes is longer than the chunk");
    }
    // While a count is still missing, the extent is larger than what is at hand; an extent that
    // fits therefore means a complete header. Payload bytes the probe picked up are cut off.
    if (extent <= have.size()) {
        return async::make_fulfilled_promise(build_header(have.subspan(0, extent)));
    }
    auto self = shared_from_this();
    const std::uint64_t missing = extent - have.size();
    return read_chunk_range(location_, have.size(), extent, priority)
        .then(
            [self, have, missing, priority](base::read_buffer&& more) {
                // A storage read may return less than asked. Without this test, joined would copy
                // past the end of `more`.
                if (more.size() < missing) {
                    throw chunk_corrupted("chunk ends inside its header");
                }
                return self->continue_header(joined(have, more, missing), priority);
            },
            work_target());
}

value sequence_partial_chunk::build_header(const base::read_buffer& bytes) const
{
    chunk_header header = parse_sequence_header(bytes);
    const std::uint64_t p = header.payload_offset;
    // The payload has not been read, so its size is taken from the chunk's length. The header was
    // found to fit that length earlier, which keeps the subtraction from wrapping.
    sample_offsets offsets = expand_byte_runs(header.shapes, header.byte_runs, p, 0, location_.length - p);
    // The offsets have one entry more than there are items, the last one marking the end.
    check_sequence_runs(header.sequences, offsets.size() - 1, max_sequences(column_));
    return std::make_shared<const partial_chunk_data>(std::move(header), std::move(offsets));
}

async::promise<void> sequence_partial_chunk::load(std::int32_t priority)
{
    // The lambda uses a bare `this`, and shared_from_this() hands join_load an owner for it.
    return join_load(
        *header_, priority, [this](std::int32_t p) { return load_header(p); }, shared_from_this());
}

std::shared_ptr<const partial_chunk_data> sequence_partial_chunk::header() const
{
    // The unchecked cast matches build_header, whose partial_chunk_data is what load_header
    // produces.
    return std::static_pointer_cast<const partial_chunk_data>(header_->result());
}

async::promise<void> sequence_partial_chunk::request_items(std::uint64_t k, std::int32_t priority)
{
    const auto data = header();
    // Items cannot be located without the offsets, so calling this before the header is loaded
    // throws instead of waiting.
    if (!data) {
        throw std::bad_variant_access();
    }
    // An aliasing pointer: it points at pieces_ but shares ownership of the whole chunk, so the
    // member cannot be destroyed while a request holds it.
    return piece_requests::request(std::shared_ptr<piece_requests>(shared_from_this(), &pieces_), data, k, location_,
                                   column_.loaded_bytes, priority);
}

void sequence_partial_chunk::release_waiter(int slot, const waiter_state* state)
{
    header_->release(slot, state);
}

// The slot plays no part, as the waiters share one header load. Item requests are not affected.
void sequence_partial_chunk::raise_priority(int, std::int32_t priority)
{
    header_->raise_priority(priority);
}

// `self` keeps the chunk alive until `build` has run, and `build` may run on any thread.
template <typename F>
async::promise<nd::array> sequence_partial_chunk::after_header(std::int32_t priority, F build)
{
    auto self = shared_from_this();
    return load(priority).then([self, build = std::move(build)]() mutable { return build(self->header()); },
                               async::continuation_target::any_thread());
}

template <typename F>
async::promise<nd::array> sequence_partial_chunk::after_item(std::uint64_t k, std::int32_t priority, F build)
{
    auto self = shared_from_this();
    // The bytes of item k are asked of the tables only in the continuation, after the request for
    // them has completed. The header is fetched again there and is present, because request_items
    // refuses to start without it.
    return request_items(k, priority)
        .then(
            [self, k, build = std::move(build)]() mutable {
                const auto data = self->header();
                return build(*data, data->sample_bytes(k));
            },
            async::continuation_target::any_thread());
}

// Makes one item's array from its own bytes: directly when samples are uncompressed, otherwise
// through a background decode queued once the bytes have arrived. The header must already be
// loaded.
async::promise<nd::array> sequence_partial_chunk::item_value(std::uint64_t k, std::int32_t priority)
{
    const chunk_column column = column_;
    if (column.sample_compression == 0) {
        return after_item(k, priority, [k, column](const partial_chunk_data& data, base::read_buffer bytes) {
            return make_sample_array(std::move(bytes), shape_of_sample(data.header().shapes, k), column.dtype);
        });
    }
    return after_item(k, priority, [k, column, priority](const partial_chunk_data& data, base::read_buffer bytes) {
        return decode_item(bytes_array(std::move(bytes)), shape_of_sample(data.header().shapes, k), column.dtype,
                           column.sample_compression, priority);
    });
}

async::promise<nd::array> sequence_partial_chunk::value(std::int32_t s, std::int32_t priority)
{
    auto self = shared_from_this();
    return after_header(priority, [self, s, priority](const data_ptr& data) {
        // Passing the dtype makes a sequence without items an empty array of the column's type.
        return stack_sequence_items(
            *data, s, [&](std::uint64_t k) { return self->item_value(k, priority); }, self->column_.dtype);
    });
}

async::promise<nd::array> sequence_partial_chunk::sub_value(std::int32_t s, std::int32_t j, std::int32_t priority)
{
    auto self = shared_from_this();
    return after_header(priority, [self, s, j, priority](const data_ptr& data) {
        // The range check happens on the tables, so a wrong j fails before any item bytes are
        // requested.
        return self->item_value(sequence_item(data->header().sequences, data->sample_count(), s, j), priority);
    });
}

async::promise<nd::array> sequence_partial_chunk::shape(std::int32_t s, std::int32_t priority)
{
    const nd::dtype dtype = column_.dtype;
    // Answered from the header alone; no item bytes are requested.
    return after_header(priority, [s, dtype](const data_ptr& data) {
        const auto [first, end] = sequence_items(data->header().sequences, data->sample_count(), s);
        return sequence_shape(data->header().shapes, first, end, dtype);
    });
}

async::promise<nd::array> sequence_partial_chunk::shapes(std::int32_t priority)
{
    const nd::dtype dtype = column_.dtype;
    return after_header(priority, [dtype](const data_ptr& data) {
        const auto& header = data->header();
        // The table was checked in build_header, so the indices below this count each fall into a
        // run.
        const std::uint64_t count = sequence_count(header.sequences);
        icm::vector<nd::array> sequences;
        sequences.reserve(count);
        for (std::uint64_t s = 0; s < count; ++s) {
            const auto [first, end] =
                sequence_items(header.sequences, data->sample_count(), static_cast<std::int32_t>(s));
            sequences.push_back(sequence_shape(header.shapes, first, end, dtype));
        }
        return stack_arrays(std::move(sequences));
    });
}

async::promise<nd::array> sequence_partial_chunk::sub_shape(std::int32_t s, std::int32_t j, std::int32_t priority)
{
    const nd::dtype dtype = column_.dtype;
    return after_header(priority, [s, j, dtype](const data_ptr& data) {
        return morvenic_core::impl::empty_sample_shape(
            data->header().shapes, sequence_item(data->header().sequences, data->sample_count(), s, j), dtype);
    });
}

async::promise<nd::array> sequence_partial_chunk::bytes(std::int32_t s, std::int32_t priority)
{
    auto self = shared_from_this();
    return after_header(priority, [self, s, priority](const data_ptr& data) {
        // No dtype is passed, so an empty sequence gets whatever stack_arrays gives for no arrays.
        // The bytes are returned without sample decoding.
        return stack_sequence_items(
            *data, s, [&](std::uint64_t k) { return self->after_item(k, priority, item_bytes); }, std::nullopt);
    });
}

async::promise<nd::array> sequence_partial_chunk::sub_bytes(std::int32_t s, std::int32_t j, std::int32_t priority)
{
    auto self = shared_from_this();
    return after_header(priority, [self, s, j, priority](const data_ptr& data) {
        // Translates (s, j) into an index over the chunk's items first, as pieces are requested by
        // that index.
        const std::uint64_t k = sequence_item(data->header().sequences, data->sample_count(), s, j);
        return self->after_item(k, priority, item_bytes);
    });
}

} // namespace chunk_format::impl
