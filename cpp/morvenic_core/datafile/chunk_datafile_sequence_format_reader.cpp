/*
 * Routes each read to one of two loaders of the same chunk, one for the whole chunk and one for
 * its header and single byte ranges. Reads of single rows, items and shapes use the whole chunk if
 * it has already been made and the partial one otherwise, while bulk reads of values or bytes
 * force the whole chunk into being. The first request to either loader also starts a load that
 * does not depend on the caller's promise. Results pass through finish, which ties the reader's
 * lifetime to the pending promise.
 */
#include "morvenic_core/datafile/chunk_datafile_sequence_format_reader.hpp"

#include <utility>

#include "morvenic_core/datafile/chunk_reader_support.hpp"
#include "morvenic_core/datafile/sequence_full_chunk.hpp"
#include "morvenic_core/datafile/sequence_partial_chunk.hpp"
#include "storage/dispatch/reader.hpp"

namespace morvenic_core {

namespace {

using impl::chunk_read_priority;

// Waits for the result covering all rows and then cuts [start, end) out of it, so a short range
// costs as much loading as the full one. The promise is taken by value because it is consumed
// here.
template <typename P>
async::promise<nd::array> rows_of(P all, std::int32_t start, std::int32_t end)
{
    return std::move(all).then([start, end](nd::array&& rows) { return impl::row_range(rows, start, end); },
                               async::continuation_target::any_thread());
}

} // namespace

// chunks_ takes the dtype from the member element_type_, since the parameter has been moved from
// by then. This relies on element_type_ being declared before chunks_ in the class.
chunk_datafile_sequence_format_reader::chunk_datafile_sequence_format_reader(
    std::string path, std::shared_ptr<storage::reader> storage, nd::type element_type, std::uint8_t chunk_compression,
    std::uint8_t sample_compression, std::uint64_t memory_estimate, std::uint32_t row_count, chunk_access_mode mode,
    std::uint64_t file_offset, std::uint64_t file_length)
    : element_type_(std::move(element_type))
    , memory_estimate_(memory_estimate)
    , chunks_(std::move(path), std::move(storage), element_type_.dtype(), chunk_compression, sample_compression,
              row_count, file_offset, file_length, mode)
{
}

// Defined here, where both chunk classes are complete; the header only forward declares them.
chunk_datafile_sequence_format_reader::~chunk_datafile_sequence_format_reader() = default;

bool chunk_datafile_sequence_format_reader::is_busy() const
{
    return chunks_.busy();
}

chunk_datafile_sequence_format_reader::whole_ptr
chunk_datafile_sequence_format_reader::requested_whole_chunk(bool switch_mode)
{
    // With switch_mode false the result may be null and nothing is created. After a range_values
    // call the chunk exists, so a later value(3) is answered from it too.
    whole_ptr whole = switch_mode ? chunks_.whole_chunk() : chunks_.whole_if_made();
    // The null test comes first, so the first-request mark is not consulted while there is no
    // chunk to load.
    if (whole && chunks_.first_whole_request()) {
        // Keeps the load going for later requests even when every caller
        // of this one goes away.
        (void)whole->load(chunk_read_priority);
    }
    return whole;
}

chunk_datafile_sequence_format_reader::partial_ptr chunk_datafile_sequence_format_reader::requested_partial_chunk()
{
    // Reached only after requested_whole_chunk(false) returned null; the partial chunk is
    // dereferenced without a test, so keep that order in new callers.
    if (chunks_.first_header_request()) {
        (void)chunks_.partial()->load(chunk_read_priority);
    }
    return chunks_.partial();
}

// Calls shared_from_this on each read, so the reader must already be owned by a shared pointer
// when a read is made.
async::promise<nd::array> chunk_datafile_sequence_format_reader::finish(async::promise<nd::array> result)
{
    return impl::keep_alive(std::move(result), shared_from_this());
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::value(std::int32_t row)
{
    // False here keeps a single-row read from forcing a load of the whole chunk.
    if (const whole_ptr whole = requested_whole_chunk(false)) {
        return finish(whole->value(row, chunk_read_priority));
    }
    return finish(requested_partial_chunk()->value(row, chunk_read_priority));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::sub_value(std::int32_t row, std::int32_t item)
{
    if (const whole_ptr whole = requested_whole_chunk(false)) {
        return finish(whole->sub_value(row, item, chunk_read_priority));
    }
    return finish(requested_partial_chunk()->sub_value(row, item, chunk_read_priority));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::range_values(std::int32_t start, std::int32_t end)
{
    // True makes the chunk if needed, so the pointer is used without a null test. The range goes
    // to the chunk itself rather than being cut from all rows afterwards.
    return finish(requested_whole_chunk(true)->values(start, end, chunk_read_priority));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::all_values()
{
    return finish(requested_whole_chunk(true)->values(chunk_read_priority));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::shape(std::int32_t row)
{
    if (const whole_ptr whole = requested_whole_chunk(false)) {
        return finish(whole->shape(row, chunk_read_priority));
    }
    return finish(requested_partial_chunk()->shape(row, chunk_read_priority));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::sub_shape(std::int32_t row, std::int32_t item)
{
    if (const whole_ptr whole = requested_whole_chunk(false)) {
        return finish(whole->sub_shape(row, item, chunk_read_priority));
    }
    return finish(requested_partial_chunk()->sub_shape(row, item, chunk_read_priority));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::shapes_of_all_rows()
{
    // Returned without finish, because range_shapes and all_shapes both add it to their final
    // promise.
    if (const whole_ptr whole = requested_whole_chunk(false)) {
        return whole->shapes(chunk_read_priority);
    }
    return requested_partial_chunk()->shapes(chunk_read_priority);
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::range_shapes(std::int32_t start, std::int32_t end)
{
    return finish(rows_of(shapes_of_all_rows(), start, end));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::all_shapes()
{
    return finish(shapes_of_all_rows());
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::bytes(std::int32_t row)
{
    if (const whole_ptr whole = requested_whole_chunk(false)) {
        return finish(whole->bytes(row, chunk_read_priority));
    }
    return finish(requested_partial_chunk()->bytes(row, chunk_read_priority));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::sub_bytes(std::int32_t row, std::int32_t item)
{
    if (const whole_ptr whole = requested_whole_chunk(false)) {
        return finish(whole->sub_bytes(row, item, chunk_read_priority));
    }
    return finish(requested_partial_chunk()->sub_bytes(row, item, chunk_read_priority));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::range_bytes(std::int32_t start, std::int32_t end)
{
    // Unlike range_values, this asks for the bytes of all rows and cuts afterwards: for [2, 5) of
    // 100 rows, all 100 are requested and 3 are kept.
    return finish(rows_of(requested_whole_chunk(true)->all_bytes(chunk_read_priority), start, end));
}

async::promise<nd::array> chunk_datafile_sequence_format_reader::all_bytes()
{
    return finish(requested_whole_chunk(true)->all_bytes(chunk_read_priority));
}

} // namespace morvenic_core
