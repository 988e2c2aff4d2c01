/*
 * Picks and builds the reader object for one datafile: the format variant selects the class, and
 * the datafile's record supplies path, sizes, row count and byte position. The helpers derive what
 * some constructors need besides: an expected memory weight, whether elements have one fixed
 * layout, the first access mode, and a header rebuilt from the record. Storage is only handed on
 * to the new reader, so nothing here waits for it.
 */
#include "morvenic_core/datafile/datafile_reader_factory.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "morvenic_core/datafile/chunk_datafile_reader.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_dynamic.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_static.hpp"
#include "morvenic_core/datafile/chunk_datafile_reader_v2_struct.hpp"
#include "morvenic_core/datafile/chunk_datafile_sequence_format_reader.hpp"
#include "morvenic_core/datafile/video_datafile_reader.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/exceptions.hpp"

namespace morvenic_core {

namespace impl {

std::uint64_t chunk_memory_estimate(std::uint64_t stored_bytes, std::uint8_t chunk_compression,
                                    std::uint8_t sample_compression) noexcept
{
    // A 32-bit float keeps 24 significant bits, so even the branch that multiplies by nothing may
    // round: 16'777'217 bytes come back as 16'777'216.
    float estimate = static_cast<float>(stored_bytes);
    // Samples stored without a compression of their own are the bytes a
    // reader holds, once decompressed when the chunk is: the stored bytes
    // until the reader has loaded its chunk, which then weighs what it
    // loaded (see the readers' memory_estimate). Weighing them by a guessed
    // ratio instead made one large compressed datafile outweigh the reader
    // cache's whole budget, so that opening it evicted every other reader and
    // each query loaded whole datafiles again.
    if (sample_compression == compression::none) {
        return stored_bytes;
    }
    // Tested before the chunk compression, which therefore does not matter for these samples:
    // 1'000'000 stored bytes of jpeg weigh 20'000'000 in a compressed chunk or a plain one.
    if (sample_compression == compression::png || sample_compression == compression::jpeg) {
        estimate *= 20.0f;
    } else if (sample_compression == compression::zstd || chunk_compression != compression::zstd) {
        // Left at × 1 is just a sample compression other than none, png, jpeg and zstd inside a
        // zstd chunk; the same samples in a chunk without compression land here.
        estimate *= 100.0f;
    }
    // Past the 64-bit range the estimate saturates instead of wrapping.
    if (estimate >= 18446744073709551616.0f) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    // The test above must come first: converting a float of 2^64 or more to a 64-bit integer is
    // undefined behaviour.
    return static_cast<std::uint64_t>(estimate);
}

bool is_static_element_type(const nd::type& element_type) noexcept
{
    if (element_type.is_struct()) {
        return false;
    }
    const nd::dtype d = element_type.dtype();
    if (d == nd::dtype::str || d == nd::dtype::object || d == nd::dtype::bytes || d == nd::dtype::unknown) {
        return false;
    }
    const icm::shape& shape = element_type.shape();
    if (shape.is_dynamic()) {
        return false;
    }
    // One unknown extent is enough to refuse: {3, unknown_extent} is not static. A shape without
    // dimensions passes the loop untouched, so a scalar of a plain dtype counts as static.
    for (const std::int64_t extent : shape) {
        if (extent == icm::shape::unknown_extent) {
            return false;
        }
    }
    return true;
}

chunk_access_mode initial_chunk_access_mode(std::uint8_t chunk_compression) noexcept
{
    // A row inside a compressed chunk has no byte range of its own that could be fetched and
    // decoded alone, so such a chunk starts out being read whole.
    return chunk_compression == 0 ? chunk_access_mode::partial : chunk_access_mode::whole_chunk;
}

} // namespace impl

namespace {

// The record's stored object and layout as a writer reported them, with a
// copy of its sequence record.
datafile_header header_of(const datafile::data& record)
{
    // The record keeps its modification time as a count of nanoseconds, cast here to the system
    // clock's own tick. On a clock with coarser ticks the remainder is cut off: 1'999 ns become 1
    // µs where the tick is a microsecond.
    storage::resource_meta meta{
        record.path, record.bytes,
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(record.last_modified))),
        record.checksum};
    // The header gets a sequence record of its own, so it does not depend on the datafile's record
    // staying alive; a null pointer stands for a record without one.
    nd::header_info info(record.shape, record.header_size, record.is_static, record.has_schema,
                         record.sequence ? std::make_unique<nd::sequence_record>(*record.sequence) : nullptr);
    return datafile_header{std::move(meta), std::move(info)};
}

// Meant for offsets and lengths below 2^63; a larger value would come out negative.
std::int64_t as_signed(std::uint64_t value) noexcept
{
    return static_cast<std::int64_t>(value);
}

} // namespace

std::shared_ptr<datafile_reader> make_datafile_reader(const datafile_format& format, const datafile& file,
                                                      std::shared_ptr<storage::reader> reader)
{
    const datafile::data& record = *file;
    const auto rows = static_cast<std::uint32_t>(record.size);
    // The case numbers are positions in the variant, and each case then asks for its alternative
    // by type. Reordering the alternatives without changing the cases makes std::get throw
    // std::bad_variant_access.
    switch (format.index()) {
    case 1: {
        const auto& f = std::get<chunk_datafile_format>(format);
        // A file_length of 0 gives no length to weigh, so the size of the whole object stands in.
        // Otherwise only the datafile's own stretch counts: 4'096 bytes within a larger object are
        // weighed as 4'096.
        const std::uint64_t stored = record.file_length != 0 ? record.file_length : record.bytes;
        return std::make_shared<chunk_datafile_reader>(
            record.path, std::move(reader), f.type, f.chunk_compression, f.sample_compression,
            impl::chunk_memory_estimate(stored, f.chunk_compression, f.sample_compression), rows, record.file_offset,
            record.file_length, impl::is_static_element_type(f.type),
            impl::initial_chunk_access_mode(f.chunk_compression));
    }
    case 2: {
        const auto& f = std::get<chunk_datafile_format_v2>(format);
        if (record.is_static) {
            return std::make_shared<chunk_datafile_reader_v2_static>(std::move(reader), f.type, header_of(record), rows,
                                                                     as_signed(record.file_offset),
                                                                     as_signed(record.file_length));
        }
        // Reached only when is_static is false, so a record with both flags set gets the static
        // reader. This reader takes path, size and header length one by one instead of a
        // datafile_header; the record's shape and sequence are not passed to it.
        if (record.has_schema) {
            return std::make_shared<chunk_datafile_reader_v2_struct>(
                std::move(reader), f.type, record.path, record.bytes, std::int64_t{record.header_size}, rows,
                as_signed(record.file_offset), as_signed(record.file_length));
        }
        return std::make_shared<chunk_datafile_reader_v2_dynamic>(std::move(reader), f.type, header_of(record), rows,
                                                                  as_signed(record.file_offset),
                                                                  as_signed(record.file_length));
    }
    case 3: {
        const auto& f = std::get<video_datafile_format>(format);
        // The shared int is made anew in each call, so two readers of the same video do not share
        // it.
        return std::make_shared<video_datafile_reader>(std::move(reader), record.path, record.bytes, f.type,
                                                       f.compression, rows, std::make_shared<int>(0));
    }
    case 4: {
        const auto& f = std::get<chunk_datafile_sequence_format>(format);
        return std::make_shared<chunk_datafile_sequence_format_reader>(
            record.path, std::move(reader), f.type, f.chunk_compression, f.sample_compression,
            impl::chunk_memory_estimate(record.bytes, f.chunk_compression, f.sample_compression), rows,
            impl::initial_chunk_access_mode(f.chunk_compression), record.file_offset, record.file_length);
    }
    default:
        // The empty alternative (and a valueless format).
        (void)std::get<chunk_datafile_format>(format);
        // Not reached in practice: no index that lands here is 1, so the std::get above has
        // already thrown the same exception.
        throw std::bad_variant_access();
    }
}

} // namespace morvenic_core
