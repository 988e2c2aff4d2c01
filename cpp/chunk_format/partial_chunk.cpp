/*
 * Loads a chunk in two stages: the header first, then pieces of samples when one of them is asked
 * for. The header parse works from a probe of the chunk's start and issues up to two more range
 * reads when the tables run past it; header_ shares the result among callers. The array methods
 * all chain from request_header, and those that need sample bytes go through after_piece, which
 * also requests the piece through pieces_ before it calls their function. request_sample can be
 * called directly once the header is loaded.
 */
#include "chunk_format/partial_chunk.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "chunk_format/chunk_arrays.hpp"
#include "chunk_format/decode_sample_task.hpp"
#include "chunk_format/exception.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "storage/dispatch/reader.hpp"

namespace chunk_format::impl {

namespace {

using value = shared_load::value;

// Refuses a read that would pass the end of the buffer. The bytes are copied out because the
// offset follows tables of varying length and need not be aligned for a 32-bit load.
std::uint32_t u32_at(const base::read_buffer& b, std::uint64_t offset)
{
    if (offset + 4 > b.size()) {
        throw chunk_corrupted("chunk header ends before its byte run count");
    }
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

// What the header parse needs once the first read is back.
struct header_parse {
    shape_table_position position;
    std::uint64_t chunk_length = 0;
    std::int32_t expected_samples = 0;
};

// Builds the final data from tables that may sit in different buffers: `runs` is either the buffer
// that also held the shape table, with runs_at pointing into it, or a read of the run table alone,
// with runs_at 0.
value build_header(const header_parse& parse, shape_table shapes, const base::read_buffer& runs, std::uint64_t runs_at,
                   std::uint32_t run_count)
{
    // One run is three 32-bit fields, so 12 bytes; widening first keeps a large count from
    // wrapping.
    const std::uint64_t runs_bytes = std::uint64_t(run_count) * 12;
    if (runs_at + runs_bytes > runs.size()) {
        throw chunk_corrupted("chunk ends before its byte-position table");
    }
    chunk_header header;
    header.version_length = parse.position.version_length;
    header.shapes = std::move(shapes);
    header.byte_runs = byte_run_table(runs.data() + runs_at, run_count, runs.owner());
    // The 4 is the run count field between the two tables. A shape table at offset 20 of 8 bytes,
    // followed by 2 runs, puts the payload at 20 + 8 + 4 + 24 = 56.
    header.payload_offset = parse.position.shape_table_offset + parse.position.shape_table_bytes + 4 + runs_bytes;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge payload
    // size.
    if (header.payload_offset > parse.chunk_length) {
        throw chunk_corrupted("chunk header of " + std::to_string(header.payload_offset) +
                              " bytes is longer than the chunk");
    }
    // Reads the tables inside `header`, so it has to run before the header is moved into the
    // result.
    sample_offsets offsets = expand_byte_runs(header.shapes, header.byte_runs, header.payload_offset,
                                              parse.expected_samples, parse.chunk_length - header.payload_offset);
    return std::make_shared<const partial_chunk_data>(std::move(header), std::move(offsets));
}

} // namespace

partial_chunk::partial_chunk(chunk_location location, chunk_column column)
    : location_(std::move(location))
    , column_(std::move(column))
{
}

// Stops work nobody can use any more. header_ is an object of its own that others may still hold,
// so it is told that the chunk is gone.
partial_chunk::~partial_chunk()
{
    pieces_.cancel_all();
    header_->abandon();
}

// Ends in one of three ways: the probe holds the whole header; the probe holds the shape table and
// run count but not all the runs, so the runs are read; or the shape table itself is cut off, so
// it is read again from its start, and the runs after it.
async::promise<value> partial_chunk::load_header(std::int32_t priority) const
{
    // Keeps the chunk alive until the continuations have run, since they use location_ and
    // column_.
    auto self = shared_from_this();
    return read_chunk_range(location_, 0, header_probe_bytes, priority)
        .then(
            [self, priority](base::read_buffer&& probe) -> async::promise<value> {
                // The probe asks for a fixed size even from a small chunk. Bytes beyond the
                // chunk's length are not its header, so a 1000-byte chunk is parsed from at most
                // 1000 bytes.
                const std::size_t within = std::min<std::size_t>(probe.size(), self->location_.length);
                const base::read_buffer first = probe.subspan(0, within);
                header_parse parse{read_shape_table_position(first.span()), self->location_.length,
                                   self->column_.expected_samples};
                const shape_table_position& p = parse.position;
                // The run count directly follows the shape table.
                const std::uint64_t count_at = p.shape_table_offset + p.shape_table_bytes;
                // Continues from a buffer whose byte 0 lies at chunk offset `base`.
                auto with_table = [self, parse, priority](base::read_buffer table,
                                                          std::uint64_t base) -> async::promise<value> {
                    const shape_table_position& q = parse.position;
                    // Turns the chunk offset into a buffer position: unchanged for the probe,
                    // whose base is 0, and 0 for a read that began at the shape table.
                    const std::uint64_t table_at = q.shape_table_offset - base;
                    // Reading the count first also checks that the buffer reaches past the shape
                    // table, before a pointer to that table is handed on.
                    const std::uint32_t run_count = u32_at(table, table_at + q.shape_table_bytes);
                    shape_table shapes(table.data() + table_at, q.rows, q.columns, table.owner());
                    const std::uint64_t runs_offset = q.shape_table_offset + q.shape_table_bytes + 4;
                    const std::uint64_t runs_end = runs_offset + std::uint64_t(run_count) * 12;
                    // A corrupt count is refused here, before it can turn into a range request of
                    // up to 12 bytes times 2^32.
                    if (runs_end > parse.chunk_length) {
                        throw chunk_corrupted("chunk header is longer than the chunk");
                    }
                    // With base 0, a 32768-byte buffer, runs_offset 32 and 100 runs, runs_end is
                    // 1232, so no further read is needed.
                    if (base + table.size() >= runs_end) {
                        return async::make_fulfilled_promise(
                            build_header(parse, std::move(shapes), table, runs_offset - base, run_count));
                    }
                    // Fetches just the runs, so they start at position 0 of the new buffer. The
                    // shape table is captured along with them because it still refers to the
                    // earlier one.
                    return read_chunk_range(self->location_, runs_offset, runs_end, priority)
                        .then([parse, shapes, run_count](
                                  base::read_buffer&& runs) { return build_header(parse, shapes, runs, 0, run_count); },
                              work_target());
                };
                // with_table needs the shape table and the 4-byte count after it; the runs may
                // still be missing.
                if (first.size() >= count_at + 4) {
                    return with_table(first, 0);
                }
                if (count_at + 4 > parse.chunk_length) {
                    throw chunk_corrupted("chunk shape table is longer than the chunk");
                }
                return read_chunk_range(self->location_, p.shape_table_offset, count_at + 4, priority)
                    .then([with_table, offset = p.shape_table_offset](
                              base::read_buffer&& table) { return with_table(table, offset); },
                          work_target());
            },
            work_target());
}

// Callers share the load in header_; load_header is passed as the way to start one at priority p.
async::promise<void> partial_chunk::request_header(std::int32_t priority)
{
    return join_load(
        *header_, priority, [this](std::int32_t p) { return load_header(p); }, shared_from_this());
}

std::shared_ptr<const partial_chunk_data> partial_chunk::header() const
{
    // The result comes from build_header, which makes a partial_chunk_data, so the cast restores
    // its real type.
    return std::static_pointer_cast<const partial_chunk_data>(header_->result());
}

async::promise<void> partial_chunk::request_sample(std::uint64_t i, std::int32_t priority)
{
    const auto data = header();
    if (!data) {
        throw std::bad_variant_access();
    }
    return piece_requests::request(std::shared_ptr<piece_requests>(shared_from_this(), &pieces_), data, i, location_,
                                   column_.loaded_bytes, priority);
}

void partial_chunk::release_waiter(int slot, const waiter_state* state)
{
    header_->release(slot, state);
}

// The slot is ignored because the priority belongs to the shared load, not to a single waiter.
void partial_chunk::raise_priority(int, std::int32_t priority)
{
    header_->raise_priority(priority);
}

// Runs three steps in order: header, piece of sample i, then `function` with the parsed data and
// the sample's bytes. The second step waits for the first because request_sample throws without a
// header. Each continuation holds `self`, so the chunk outlives the chain.
template <typename F>
auto partial_chunk::after_piece(std::uint64_t i, std::int32_t priority, F function)
{
    auto self = shared_from_this();
    return request_header(priority)
        .then([self, i, priority]() { return self->request_sample(i, priority); },
              async::continuation_target::any_thread())
        .then(
            [self, i, function = std::move(function)]() mutable {
                const auto data = self->header();
                return function(*data, data->sample_bytes(i));
            },
            async::continuation_target::any_thread());
}

async::promise<nd::array> partial_chunk::sample_bytes(std::uint64_t i, std::int32_t priority)
{
    return after_piece(i, priority, [](const partial_chunk_data&, base::read_buffer bytes) {
        // The size is taken before `bytes` is moved away.
        const icm::shape shape({static_cast<std::int64_t>(bytes.size())});
        return nd::adapt_buffer(std::move(bytes), shape, nd::dtype::bytes);
    });
}

async::promise<nd::array> partial_chunk::shaped_sample_bytes(std::uint64_t i, std::int32_t priority)
{
    return after_piece(i, priority, [i](const partial_chunk_data& data, base::read_buffer bytes) {
        icm::shape shape = shape_of_sample(data.header().shapes, i);
        // A sample recorded without dimensions becomes a flat array: 10 bytes give shape (10).
        if (shape.empty()) {
            shape = icm::shape({static_cast<std::int64_t>(bytes.size())});
        }
        return nd::adapt_buffer(std::move(bytes), shape, nd::dtype::bytes);
    });
}

async::promise<nd::array> partial_chunk::sample(std::uint64_t i, std::int32_t priority)
{
    const nd::dtype dtype = column_.dtype;
    return after_piece(i, priority, [i, dtype](const partial_chunk_data& data, base::read_buffer bytes) {
        return make_sample_array(std::move(bytes), shape_of_sample(data.header().shapes, i), dtype);
    });
}

// Waits for the stored bytes, then decodes them on the background queue instead of in the read's
// continuation. The same priority applies to the read and to the decoding.
async::promise<nd::array> partial_chunk::sample_value(std::uint64_t i, std::int32_t priority)
{
    const chunk_column column = column_;
    return after_piece(i, priority, [i, column, priority](const partial_chunk_data& data, base::read_buffer bytes) {
        const icm::shape stored({static_cast<std::int64_t>(bytes.size())});
        decode_sample_task task(nd::adapt_buffer(std::move(bytes), stored, nd::dtype::bytes),
                                shape_of_sample(data.header().shapes, i), nd::to_code(column.dtype),
                                column.sample_compression);
        return submit_decode_sample(async::general_bg_queue(), std::move(task), priority);
    });
}

// Needs the header alone, so no piece is fetched.
async::promise<nd::array> partial_chunk::shapes(std::int32_t priority)
{
    auto self = shared_from_this();
    return request_header(priority).then(
        [self]() {
            const auto data = self->header();
            return shapes_array(data->header().shapes, data->header().shapes.sample_count());
        },
        async::continuation_target::any_thread());
}

async::promise<nd::array> partial_chunk::shape_of(std::uint64_t i, std::int32_t priority)
{
    auto self = shared_from_this();
    return request_header(priority).then(
        [self, i]() {
            const auto data = self->header();
            // The sample count is unknown until the header is parsed, so a bad index surfaces
            // through the promise and not at the call.
            if (i >= data->sample_count()) {
                throw chunk_corrupted();
            }
            return extents_array(shape_of_sample(data->header().shapes, i));
        },
        async::continuation_target::any_thread());
}

} // namespace chunk_format::impl
