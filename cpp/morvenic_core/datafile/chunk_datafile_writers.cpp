/*
 * Encodes batches of rows into datafiles of the chunk, sequence chunk and v2 layouts, and decides
 * on which thread that work runs. Each serialize method settles the place from the size and kind
 * of the rows and from the writer's setting, then run_encoding calls the matching function in impl
 * either at once or on the background queue. The impl functions share no state between calls: each
 * builds its own output from the rows and returns it with whatever layout information belongs to
 * it. make_datafile_writer picks the writer class from the alternative held by the format.
 */
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/bg_queue_promise.hpp"
#include "async/queue.hpp"
#include "chunk_format/chunk_writer.hpp"
#include "chunk_format/exception.hpp"
#include "chunk_format/header.hpp"
#include "chunk_format/runs.hpp"
#include "codecs/payload/compression.hpp"
#include "morvenic_core/datafile/video_datafile_writer.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/files/serialize.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic_core {

namespace {

constexpr std::int32_t encoding_priority = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();

// Rows of fixed-size numbers up to this many bytes encode in less time than
// the hand-over to a pool thread and its wake-up take.
constexpr std::uint64_t in_place_encoding_bytes = 4096;

// Whether `rows` are encoded on the thread that asks whatever the writer's
// place: held numbers of a fixed shape, few enough bytes. The encoding waits
// for nothing, so the asking thread (a pool worker or the main queue) is
// never held by work queued behind it. Everything larger or of variable size
// goes where the writer's place says: to the pool, or for
// `encoding_place::asking_thread` to the asking thread unless that is the
// main queue's.
bool encodes_in_place(const nd::array& rows)
{
    // Arrays that are null, dynamic or lazy are turned away before dtype and volume are asked for,
    // so the size test below only sees held data of a fixed shape.
    if (rows.is_null() || rows.is_dynamic() || rows.is_lazy() || !nd::is_numeric(rows.dtype())) {
        return false;
    }
    const std::uint64_t width = nd::dtype_width(rows.dtype());
    const std::uint64_t count = rows.volume();
    // Dividing the limit instead of multiplying the count avoids overflow for huge volumes, and
    // the zero test must come before the division. With 8-byte elements the limit is 4096 / 8 =
    // 512, so 512 elements are encoded in place and 513 are not.
    return width != 0 && count <= in_place_encoding_bytes / width;
}

// Returns a promise on both paths, so callers need not care where the work ran. F must be callable
// as an lvalue, which is how the result type is deduced and how the in-place path calls it.
template <typename F, typename Encoded = std::invoke_result_t<F&>>
async::promise<Encoded> run_encoding(bool in_place, F&& encode)
{
    if (in_place) {
        try {
            return async::make_fulfilled_promise(encode());
        } catch (...) {
            // A failure on the asking thread becomes a failed promise instead of an exception
            // leaving serialize, so callers have one place to handle encoding errors.
            return async::make_error_promise<Encoded>(std::current_exception());
        }
    }
    return async::run_on_bg_queue(async::general_bg_queue(), std::forward<F>(encode), encoding_priority);
}

// Records one row's sequence, then adds its items in order. A row without
// dimensions records 0 items and then fails, as iterating a scalar does.
void add_sequence(chunk_format::chunk_writer& chunk, icm::vector<chunk_format::sequence_run>& sequences,
                  const nd::array& row)
{
    const icm::shape shape = row.shape();
    // The first extent is the number of items: a row of shape [3, 10, 10] records 3 and then adds
    // three samples of shape [10, 10].
    const auto items = shape.empty() ? std::uint64_t{0} : static_cast<std::uint64_t>(shape[0]);
    chunk_format::append_sequence_run(sequences, items);
    for (auto it = row.begin(), end = row.end(); it != end; ++it) {
        chunk.add_sample(*it);
    }
}

} // namespace

namespace impl {

// Produces one contiguous buffer, unlike encode_chunk_datafile_pieces, which hands payloads on
// from the memory that already holds them. The header info is left default-constructed.
serialized_datafile encode_chunk_datafile(const nd::array& rows, std::uint8_t chunk_compression,
                                          std::uint8_t sample_compression)
{
    auto chunk = chunk_format::make_chunk_writer(static_cast<codecs::compression>(chunk_compression),
                                                 static_cast<codecs::compression>(sample_compression));
    chunk->add_samples(rows);
    return {chunk_format::write_chunk_bytes(*chunk), nd::header_info()};
}

// The head must be the first piece and the held payloads must follow in their stored order, since
// the pieces laid end to end form the datafile.
serialized_pieces encode_chunk_datafile_pieces(const nd::array& rows, std::uint8_t chunk_compression,
                                               std::uint8_t sample_compression)
{
    auto chunk = chunk_format::make_chunk_writer(static_cast<codecs::compression>(chunk_compression),
                                                 static_cast<codecs::compression>(sample_compression));
    chunk->add_samples(rows);
    chunk_format::chunk_pieces stored = chunk_format::write_chunk_pieces(*chunk);
    serialized_pieces pieces;
    // One more than the held payloads, for the head.
    pieces.pieces.reserve(stored.held.size() + 1);
    pieces.pieces.push_back(datafile_bytes(std::move(stored.head)));
    for (auto& held : stored.held) {
        // Leaving out an empty payload does not change the joined bytes, and there is no memory
        // whose owner would have to be kept.
        if (!held.bytes.empty()) {
            // The piece refers to bytes that the owner array keeps alive. The local list of
            // payloads is gone when this function returns, so ownership moves into a shared array
            // that travels with the piece.
            pieces.pieces.emplace_back(held.bytes.data(), held.bytes.size(),
                                       std::make_shared<const nd::array>(std::move(held.owner)));
        }
    }
    return pieces;
}

// Items of all rows go into the chunk as one flat series of samples, and the sequence runs tell
// which of them belong to which row. Rows of 2, 0 and 3 items give five samples and the counts 2,
// 0, 3, so an empty row leaves a trace only in the runs.
serialized_datafile encode_sequence_chunk_datafile(const nd::array& rows, std::uint8_t chunk_compression,
                                                   std::uint8_t sample_compression)
{
    auto chunk = chunk_format::make_chunk_writer(static_cast<codecs::compression>(chunk_compression),
                                                 static_cast<codecs::compression>(sample_compression));
    icm::vector<chunk_format::sequence_run> sequences;
    // A batch without dimensions is one sequence; the dynamic-shape marker
    // holds none. The row count is read again before each row.
    const icm::shape batch_shape = rows.shape();
    if (batch_shape.empty() && !batch_shape.is_dynamic()) {
        add_sequence(*chunk, sequences, rows);
    } else {
        for (std::uint64_t i = 0; i < rows.size(); ++i) {
            add_sequence(*chunk, sequences, rows[i]);
        }
    }
    chunk_format::byte_vector bytes;
    // Comes after all rows have been added, because the header is built from the writer's finished
    // shape table and byte positions.
    chunk_format::write_sequence_header(bytes, chunk->version(), sequences, chunk->shape_table(),
                                        chunk->byte_positions());
    // Sized from the writer's estimate (for a chunk-compressed writer, the
    // LZ4 bound of its payload), then trimmed to the real payload.
    bytes.reserve(bytes.size() + static_cast<std::size_t>(std::max<std::int64_t>(chunk->payload_size(), 0)));
    const chunk_format::byte_vector payload = chunk->take_payload();
    // The limit covers header and payload together: a total of 4294967295 bytes passes and one
    // more is refused. Testing before the payload is appended means an oversized chunk is never
    // put together.
    if (bytes.size() + payload.size() > u32_limit) {
        throw chunk_format::exception("chunk of " + std::to_string(bytes.size() + payload.size()) +
                                      " bytes exceeds 32-bit offsets");
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());

    // Carries the same runs that were written into the header bytes, so whoever receives the
    // result can know the sequences without parsing the chunk.
    auto record = std::make_unique<nd::sequence_record>();
    record->version = chunk->version();
    record->sequences.reserve(sequences.size());
    for (const auto& run : sequences) {
        record->sequences.push_back(nd::sequence_record::entry{run.count, run.start, run.last});
    }
    record->flag = 1;
    nd::header_info info;
    info.sequence = std::move(record);
    return {std::move(bytes), std::move(info)};
}

// Serialises the batch as a single array. The header info records its shape, where the element
// data begins and whether a schema was written, as reported by the serialiser.
serialized_datafile encode_chunk_datafile_v2(const nd::array& rows, bool has_schema)
{
    nd::byte_vector bytes;
    nd::serialized_layout layout = nd::serialize_array(rows, bytes, has_schema);
    // The offset is narrowed to a signed 32-bit value below, so anything above 2147483647 has to
    // be refused first or the stored offset would be wrong.
    if (layout.data_offset > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw exception("The serialised header of " + std::to_string(layout.data_offset) +
                        " bytes is too large for a datafile");
    }
    nd::header_info info(std::move(layout.shape), static_cast<std::int32_t>(layout.data_offset), layout.flat != 0,
                         has_schema);
    return {std::move(bytes), std::move(info)};
}

} // namespace impl

chunk_datafile_writer::chunk_datafile_writer(std::shared_ptr<storage::writer> storage, std::string path_prefix,
                                             std::uint8_t chunk_compression, std::uint8_t sample_compression)
    : datafile_writer(std::move(storage), std::move(path_prefix))
    , chunk_compression_(chunk_compression)
    , sample_compression_(sample_compression)
{
}

async::promise<serialized_datafile> chunk_datafile_writer::serialize(nd::array rows)
{
    // Must be decided before the next statement moves rows into the closure. Folding this into the
    // call would leave the order of the test and the move open, and the test could then see a
    // moved-from array.
    const bool in_place = encodes_in_place(rows) || encodes_where_asked();
    // The closure copies the two compression codes instead of capturing this, so a job waiting on
    // the background queue does not depend on the writer still existing.
    return run_encoding(in_place, [rows = std::move(rows), c = chunk_compression_, s = sample_compression_] {
        return impl::encode_chunk_datafile(rows, c, s);
    });
}

// Chooses the thread by the same rule as serialize and differs only in returning pieces instead of
// one buffer.
async::promise<serialized_pieces> chunk_datafile_writer::serialize_pieces(nd::array rows)
{
    const bool in_place = encodes_in_place(rows) || encodes_where_asked();
    return run_encoding(in_place, [rows = std::move(rows), c = chunk_compression_, s = sample_compression_] {
        return impl::encode_chunk_datafile_pieces(rows, c, s);
    });
}

chunk_datafile_sequence_format_writer::chunk_datafile_sequence_format_writer(std::shared_ptr<storage::writer> storage,
                                                                             std::string path_prefix,
                                                                             std::uint8_t chunk_compression,
                                                                             std::uint8_t sample_compression)
    : datafile_writer(std::move(storage), std::move(path_prefix))
    , chunk_compression_(chunk_compression)
    , sample_compression_(sample_compression)
{
}

async::promise<serialized_datafile> chunk_datafile_sequence_format_writer::serialize(nd::array rows)
{
    // The size rule looks at the batch as a whole: 4 rows of 8 eight-byte numbers are 256 bytes
    // and are encoded in place, while rows held as a dynamic array go where the writer's setting
    // says.
    const bool in_place = encodes_in_place(rows) || encodes_where_asked();
    return run_encoding(in_place, [rows = std::move(rows), c = chunk_compression_, s = sample_compression_] {
        return impl::encode_sequence_chunk_datafile(rows, c, s);
    });
}

chunk_datafile_writer_v2::chunk_datafile_writer_v2(std::shared_ptr<storage::writer> storage, std::string path_prefix,
                                                   nd::type element_type)
    : datafile_writer(std::move(storage), std::move(path_prefix))
    , element_type_(std::move(element_type))
{
}

async::promise<serialized_datafile> chunk_datafile_writer_v2::serialize(nd::array rows)
{
    const bool in_place = encodes_in_place(rows) || encodes_where_asked();
    // Reduced to a bool before the job is queued, so the closure does not need the element type.
    // Only struct types are written with a schema.
    return run_encoding(in_place, [rows = std::move(rows), has_schema = element_type_.is_struct()] {
        return impl::encode_chunk_datafile_v2(rows, has_schema);
    });
}

std::shared_ptr<datafile_writer> make_datafile_writer(const datafile_format& format,
                                                      std::shared_ptr<storage::writer> storage, std::string path_prefix,
                                                      encoding_place place)
{
    // Sets the place before the writer is handed out, so its first serialize call already follows
    // it.
    const auto placed = [place](std::shared_ptr<datafile_writer> writer) {
        writer->set_encoding_place(place);
        return writer;
    };
    // The case numbers are positions in the format variant, while std::get selects by type.
    // Reordering the alternatives without changing the cases would make std::get throw.
    switch (format.index()) {
    case 1: {
        const auto& f = std::get<chunk_datafile_format>(format);
        return placed(std::make_shared<chunk_datafile_writer>(std::move(storage), std::move(path_prefix),
                                                              f.chunk_compression, f.sample_compression));
    }
    case 2:
        return placed(std::make_shared<chunk_datafile_writer_v2>(std::move(storage), std::move(path_prefix),
                                                                 std::get<chunk_datafile_format_v2>(format).type));
    case 3: {
        const auto& f = std::get<video_datafile_format>(format);
        // Built without the placed helper, so the place argument has no effect on video writers.
        return std::make_shared<video_datafile_writer>(std::move(storage), std::move(path_prefix), f.type,
                                                       f.compression);
    }
    case 4: {
        const auto& f = std::get<chunk_datafile_sequence_format>(format);
        return placed(std::make_shared<chunk_datafile_sequence_format_writer>(
            std::move(storage), std::move(path_prefix), f.chunk_compression, f.sample_compression));
    }
    // chunk_datafile_format is the alternative at index 1, so for any format that lands here
    // std::get throws std::bad_variant_access. The return after it only completes the function and
    // is not reached.
    default: (void)std::get<chunk_datafile_format>(format); return nullptr;
    }
}

} // namespace morvenic_core
