/*
 * Reads and writes the tables in front of a chunk's payload and turns them into byte offsets per
 * sample. The parse functions check that a table lies within the bytes before laying a view over
 * it, and the write functions emit the fields in the order the parsers expect. From parsed tables,
 * expand_byte_runs lists one offset per sample, byte_run_offsets prefers a compact form when all
 * lengths agree, and offsets_from_shapes works from the extents alone. Shape and byte runs name
 * the last sample they cover, so a run begins one past the end of the run before it.
 */
#include "chunk_format/header.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "chunk_format/exception.hpp"

namespace chunk_format {

namespace {

constexpr std::uint64_t u32_limit = std::numeric_limits<std::uint32_t>::max();

// The tables follow a version text of any length, so a field may lie at an unaligned address;
// memcpy can read it there, where dereferencing a cast pointer could not.
std::uint32_t load_u32(const std::uint8_t* p) noexcept
{
    std::uint32_t value = 0;
    std::memcpy(&value, p, 4);
    return value;
}

void require(byte_span bytes, std::uint64_t offset, std::uint64_t count, const char* what)
{
    // The count is compared with what is left after the offset, because offset + count could wrap.
    // With 10 bytes, an offset of 8 and a count of 4, only 2 bytes are left and the call throws.
    if (offset > bytes.size() || count > bytes.size() - offset) {
        throw chunk_corrupted("chunk of " + std::to_string(bytes.size()) + " bytes ends before its " + what + " (" +
                              std::to_string(count) + " bytes at offset " + std::to_string(offset) + ")");
    }
}

std::uint32_t u32_at(byte_span bytes, std::uint64_t offset, const char* what)
{
    require(bytes, offset, 4, what);
    return load_u32(bytes.data() + offset);
}

void put_u32(byte_vector& out, std::uint64_t value, const char* what)
{
    if (value > u32_limit) {
        throw exception(std::string(what) + " " + std::to_string(value) + " does not fit a 32-bit chunk field");
    }
    // The lowest byte goes first whatever the machine's own order: 258 is written as 2, 1, 0, 0.
    const auto v = static_cast<std::uint32_t>(value);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    out.insert(out.end(), bytes, bytes + 4);
}

// Parses R, W, the shape table, K and the byte runs from the position of R on.
chunk_header parse_tables(byte_span bytes, std::uint8_t version_length, std::uint64_t position,
                          const std::shared_ptr<const void>& owner)
{
    chunk_header header;
    header.version_length = version_length;
    const std::uint32_t rows = u32_at(bytes, position, "shape run count");
    const std::uint32_t stored_columns = u32_at(bytes, position + 4, "shape column count");
    // Without shape runs the stored column count means nothing, so it is read past and taken as
    // zero.
    const std::uint32_t columns = rows == 0 ? 0 : stored_columns;
    // Each row needs at least the column that holds its last sample index, so rows without columns
    // cannot be valid.
    if (rows != 0 && columns == 0) {
        throw chunk_corrupted("chunk shape table has " + std::to_string(rows) + " runs of no values");
    }
    position += 8;
    const std::uint64_t table_bytes = std::uint64_t(rows) * columns * 4;
    require(bytes, position, table_bytes, "shape table");
    header.shapes = shape_table(bytes.data() + position, rows, columns, owner);
    position += table_bytes;
    const std::uint32_t byte_run_count = u32_at(bytes, position, "byte run count");
    position += 4;
    require(bytes, position, std::uint64_t(byte_run_count) * 12, "byte-position table");
    header.byte_runs = byte_run_table(bytes.data() + position, byte_run_count, owner);
    // The payload begins right after the last byte run; a run takes 12 bytes, three fields of 32
    // bits.
    header.payload_offset = position + std::uint64_t(byte_run_count) * 12;
    return header;
}

// The sequence table sits between the version and the shape table, and nothing checked here tells
// the two layouts apart: the caller must know which one it holds. The position moves past each
// part only after require has accepted it.
chunk_header parse_header(byte_span bytes, bool sequence, const std::shared_ptr<const void>& owner)
{
    require(bytes, 0, 1, "version length");
    const std::uint8_t version_length = bytes[0];
    std::uint64_t position = 1 + std::uint64_t(version_length);
    sequence_run_table sequences;
    if (sequence) {
        const std::uint32_t count = u32_at(bytes, position, "sequence run count");
        position += 4;
        require(bytes, position, std::uint64_t(count) * 12, "sequence table");
        sequences = sequence_run_table(bytes.data() + position, count, owner);
        position += std::uint64_t(count) * 12;
    }
    chunk_header header = parse_tables(bytes, version_length, position, owner);
    header.sequences = sequences;
    return header;
}

void write_version(byte_vector& out, std::string_view version)
{
    // The length is stored in a single byte, hence the bound of 255.
    if (version.size() > 255) {
        throw exception("chunk version text of " + std::to_string(version.size()) + " bytes is longer than 255");
    }
    out.push_back(static_cast<std::uint8_t>(version.size()));
    out.insert(out.end(), version.begin(), version.end());
}

void write_tables(byte_vector& out, const icm::vector<shape_run>& shapes, const icm::vector<byte_run>& byte_runs)
{
    const std::size_t dimensions = shapes.empty() ? 0 : shapes.front().shape.size();
    put_u32(out, shapes.size(), "shape run count");
    // The extra column holds the run's last sample index: samples of 2 dimensions give 3 columns.
    // An empty table is written with 0 columns.
    put_u32(out, shapes.empty() ? 0 : dimensions + 1, "shape column count");
    for (const shape_run& run : shapes) {
        // The column count is written once for all rows, so a run of another width would shift
        // every field after it.
        if (run.shape.size() != dimensions) {
            throw dimensions_mismatch(run.shape.size(), dimensions);
        }
        for (std::size_t d = 0; d < dimensions; ++d) {
            const std::int64_t extent = run.shape[d];
            // Tested before the cast to unsigned, which would turn -1 into a huge number and make
            // put_u32 report a misleading extent.
            if (extent < 0) {
                throw exception("sample extent " + std::to_string(extent) + " cannot be stored in a chunk");
            }
            put_u32(out, static_cast<std::uint64_t>(extent), "sample extent");
        }
        put_u32(out, run.last, "shape run last index");
    }
    put_u32(out, byte_runs.size(), "byte run count");
    if constexpr (std::endian::native == std::endian::little) {
        // A run's three 32-bit fields lie in memory as the table stores them:
        // the table is copied as one block.
        const auto at = out.size();
        // default_init leaves the new bytes unset, since the copy below overwrites them all.
        out.resize(at + byte_runs.size() * sizeof(byte_run), boost::container::default_init);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!byte_runs.empty()) {
            std::memcpy(out.data() + at, byte_runs.data(), byte_runs.size() * sizeof(byte_run));
        }
        return;
    }
    for (const byte_run& run : byte_runs) {
        put_u32(out, run.length, "byte run length");
        put_u32(out, run.start, "byte run start");
        put_u32(out, run.last, "byte run last index");
    }
}

} // namespace

// Rows lie one after another: in a table of 3 columns, row 2 and column 1 is value 7, at byte 28.
// Nothing is checked here, so the caller must keep row and column within the table.
std::uint32_t u32_table::value(std::uint32_t row, std::uint32_t column) const noexcept
{
    return load_u32(data_ + (std::size_t(row) * columns_ + column) * 4);
}

void sequence_run_table::append_to(icm::vector<sequence_run>& index) const
{
    index.reserve(index.size() + rows());
    for (std::uint32_t i = 0; i < rows(); ++i) {
        index.push_back((*this)[i]);
    }
}

// Needs only the bytes up to the shape column count and computes where the shape table lies
// without requiring the table itself to be present. A sequence_runs of 0 means that no sequence
// table is skipped, not even its count. With a version of 5 bytes and 2 sequence runs, the shape
// run count is at 1 + 5 + 4 + 24 = 34 and the table begins at 42.
shape_table_position read_shape_table_position(byte_span bytes, std::uint32_t sequence_runs)
{
    shape_table_position p;
    require(bytes, 0, 1, "version length");
    p.version_length = bytes[0];
    const std::uint64_t position =
        1 + std::uint64_t(p.version_length) + (sequence_runs == 0 ? 0 : 4 + std::uint64_t(sequence_runs) * 12);
    p.rows = u32_at(bytes, position, "shape run count");
    p.columns = p.rows == 0 ? 0 : u32_at(bytes, position + 4, "shape column count");
    if (p.rows != 0 && p.columns == 0) {
        throw chunk_corrupted("chunk shape table has " + std::to_string(p.rows) + " runs of no values");
    }
    p.shape_table_offset = position + 8;
    p.shape_table_bytes = std::uint64_t(p.rows) * p.columns * 4;
    return p;
}

// No owner is given to the tables, which point into these bytes: the bytes must outlive the
// header.
chunk_header parse_plain_header(byte_span bytes)
{
    return parse_header(bytes, false, nullptr);
}

// Passing the buffer's owner to the tables lets them keep the bytes they point into alive.
chunk_header parse_plain_header(const base::read_buffer& bytes)
{
    return parse_header(bytes.span(), false, bytes.owner());
}

chunk_header parse_sequence_header(byte_span bytes)
{
    return parse_header(bytes, true, nullptr);
}

chunk_header parse_sequence_header(const base::read_buffer& bytes)
{
    return parse_header(bytes.span(), true, bytes.owner());
}

std::uint64_t plain_header_size(std::size_t version_length, std::uint64_t shape_runs, std::uint64_t shape_columns,
                                std::uint64_t byte_runs) noexcept
{
    // In stored order: version length and text, the two shape counts, the shape table, the byte
    // run count and the byte runs. A version of 5 bytes, one shape run of 2 columns and one byte
    // run take 1 + 5 + 8 + 8 + 4 + 12 = 38 bytes.
    return 1 + version_length + 8 + 4 * shape_runs * shape_columns + 4 + 12 * byte_runs;
}

void write_plain_header(byte_vector& out, std::string_view version, const icm::vector<shape_run>& shapes,
                        const icm::vector<byte_run>& byte_runs)
{
    const std::uint64_t columns = shapes.empty() ? 0 : shapes.front().shape.size() + 1;
    out.reserve(out.size() + plain_header_size(version.size(), shapes.size(), columns, byte_runs.size()));
    write_version(out, version);
    write_tables(out, shapes, byte_runs);
}

void write_sequence_header(byte_vector& out, std::string_view version, const icm::vector<sequence_run>& sequences,
                           const icm::vector<shape_run>& shapes, const icm::vector<byte_run>& byte_runs)
{
    const std::uint64_t columns = shapes.empty() ? 0 : shapes.front().shape.size() + 1;
    // On top of the plain header come 4 bytes for the sequence run count and 12 for each sequence
    // run.
    out.reserve(out.size() + plain_header_size(version.size(), shapes.size(), columns, byte_runs.size()) + 4 +
                12 * sequences.size());
    write_version(out, version);
    put_u32(out, sequences.size(), "sequence run count");
    for (const sequence_run& run : sequences) {
        put_u32(out, run.count, "sequence item count");
        put_u32(out, run.start, "sequence run start");
        put_u32(out, run.last, "sequence run last index");
    }
    write_tables(out, shapes, byte_runs);
}

namespace {

template <typename Offsets>
byte_span bytes_of_sample(const Offsets& offsets, byte_span payload, std::uint64_t i)
{
    // There is one offset more than there are samples, the last being the end of the last sample.
    // The empty case is tested first because size() - 1 would wrap.
    if (offsets.empty() || i >= offsets.size() - 1) {
        throw chunk_corrupted();
    }
    // Offsets may count from the chunk's start, as expand_byte_runs gives them, or from 0, as
    // offsets_from_shapes does; subtracting the first one makes both relative to the payload. With
    // offsets 38, 48 and 58, sample 1 is payload bytes 10 to 20.
    const std::uint64_t begin = std::uint64_t(offsets[i]) - offsets[0];
    const std::uint64_t end = std::uint64_t(offsets[i + 1]) - offsets[0];
    // An offset below the first one makes these unsigned differences wrap. The first test catches
    // that for begin; a wrapped end is huge and fails the test against the payload size.
    if (offsets[i] < offsets[0] || end < begin || end > payload.size()) {
        throw chunk_corrupted("sample " + std::to_string(i) + " lies outside the chunk payload of " +
                              std::to_string(payload.size()) + " bytes");
    }
    return payload.subspan(begin, end - begin);
}

} // namespace

byte_span sample_bytes(const sample_offsets& offsets, byte_span payload, std::uint64_t i)
{
    return bytes_of_sample(offsets, payload, i);
}

byte_span sample_bytes(const sample_offset_table& offsets, byte_span payload, std::uint64_t i)
{
    return bytes_of_sample(offsets, payload, i);
}

// Lays the samples back to back, each taking element_size times its extents. With elements of 4
// bytes, a run of 2 by 3 ending at sample 1 and a run of 1 by 4 ending at sample 2, the offsets
// are 0, 24, 48 and 64.
sample_offsets offsets_from_shapes(const shape_table& shapes, std::uint64_t element_size, std::uint64_t decoded_size)
{
    sample_offsets offsets;
    if (!shapes.has_layout()) {
        offsets.push_back(0);
        return offsets;
    }
    const std::uint64_t count = shapes.sample_count();
    offsets.reserve(count + 1);
    std::uint64_t total = 0;
    std::int64_t previous_last = -1;
    for (std::uint32_t run = 0; run < shapes.rows(); ++run) {
        const std::uint32_t last = shapes.last_index(run);
        // A repeated last index is refused here, whereas expand_byte_runs skips it. The signed
        // 64-bit type holds both the starting -1 and any 32-bit index.
        if (std::int64_t(last) <= previous_last) {
            throw chunk_corrupted("chunk shape runs do not advance at run " + std::to_string(run));
        }
        std::uint64_t sample_size = element_size;
        for (std::uint32_t d = 0; d < shapes.dimensions(); ++d) {
            if (__builtin_mul_overflow(sample_size, std::uint64_t(shapes.value(run, d)), &sample_size)) {
                throw chunk_corrupted("chunk sample shape is too large");
            }
        }
        for (std::int64_t i = previous_last + 1; i <= std::int64_t(last); ++i) {
            offsets.push_back(static_cast<std::uint32_t>(total));
            total += sample_size;
            // Tested after each sample, so that the total narrowed by the next push_back, or by
            // the closing one, fits 32 bits.
            if (total > decoded_size || total > u32_limit) {
                throw chunk_corrupted("chunk samples need more than the " + std::to_string(decoded_size) +
                                      " decoded bytes");
            }
        }
        previous_last = last;
    }
    offsets.push_back(static_cast<std::uint32_t>(total));
    return offsets;
}

namespace impl {

// Binary search for the first run whose last index is not below i, which needs the last indices in
// ascending order. With runs ending at 4, 9 and 12, sample 7 first rules out the last run, then
// run 0, and lands on run 1.
icm::shape shape_of_sample(const shape_table& shapes, std::uint64_t i)
{
    std::uint32_t first = 0;
    std::uint32_t count = shapes.rows();
    while (count > 0) {
        const std::uint32_t half = count / 2;
        if (shapes.last_index(first + half) < i) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    // No run reaches i, so the sample is not in the chunk.
    if (first == shapes.rows()) {
        throw chunk_corrupted();
    }
    const std::uint32_t dimensions = shapes.dimensions();
    // Up to three extents are gathered on the stack; only more dimensions need an allocation.
    std::uint64_t extents[3];
    icm::vector<std::uint64_t> many;
    std::uint64_t* out = extents;
    if (dimensions > 3) {
        many.resize(dimensions);
        out = many.data();
    }
    for (std::uint32_t d = 0; d < dimensions; ++d) {
        out[d] = shapes.value(first, d);
    }
    return icm::shape(std::span<const std::uint64_t>(out, dimensions));
}

// Gives offsets counted from the chunk's start, summed from the run lengths; the runs' own start
// fields are not read. With a payload offset of 38, a run of length 10 ending at sample 1 and one
// of length 4 ending at sample 2, the result is 38, 48, 58 and 62.
sample_offsets expand_byte_runs(const shape_table& shapes, const byte_run_table& byte_runs,
                                std::uint64_t payload_offset, std::int32_t expected_samples, std::uint64_t payload_size)
{
    if (payload_offset > u32_limit) {
        throw chunk_corrupted("chunk header of " + std::to_string(payload_offset) + " bytes exceeds 32-bit offsets");
    }
    const auto p = static_cast<std::uint32_t>(payload_offset);
    const std::size_t expected = expected_samples > 0 ? static_cast<std::size_t>(expected_samples) : 0;
    sample_offsets offsets;
    if (!shapes.has_layout()) {
        // Equal offsets make every expected sample empty: 3 expected samples give 4 copies of p.
        offsets.assign(expected + 1, p);
        return offsets;
    }
    if (expected > 0) {
        offsets.reserve(expected + 1);
    }
    if (byte_runs.empty()) {
        // A single offset describes no samples, so bytes_of_sample refuses any index.
        offsets.push_back(p);
        return offsets;
    }
    const std::uint64_t sample_count = shapes.sample_count();
    const std::uint64_t limit = std::min<std::uint64_t>(payload_offset + payload_size, u32_limit);
    std::uint64_t v = payload_offset;
    std::int64_t previous_last = -1;
    for (std::uint32_t k = 0; k < byte_runs.rows(); ++k) {
        const byte_run run = byte_runs[k];
        const std::int64_t last = run.last;
        // A run that repeats the previous last index covers no samples; it is passed over and its
        // length is ignored.
        if (last == previous_last) {
            continue;
        }
        if (last < previous_last || std::uint64_t(last) >= sample_count) {
            throw chunk_corrupted("chunk byte run " + std::to_string(k) + " ends at sample " + std::to_string(last) +
                                  " of " + std::to_string(sample_count));
        }
        const std::uint64_t members = run_members(std::uint64_t(last), previous_last);
        // The whole run is tested before its offsets are written. v is below 2^32 and the product
        // is at most 2^64 - 2^32, so the sum does not wrap.
        if (v + std::uint64_t(run.length) * members > limit) {
            throw chunk_corrupted("chunk samples run past the payload of " + std::to_string(payload_size) + " bytes");
        }
        // Every offset of the run stays below the limit, so none wraps: the
        // run is written as one fill of equal steps, not a push per sample.
        const std::size_t at = offsets.size();
        offsets.resize(at + static_cast<std::size_t>(members), boost::container::default_init);
        auto* out = offsets.data() + at;
        const auto base = static_cast<std::uint32_t>(v);
        const auto step = static_cast<std::uint32_t>(run.length);
        for (std::uint64_t m = 0; m < members; ++m) {
            out[m] = base + static_cast<std::uint32_t>(m) * step;
        }
        v += std::uint64_t(run.length) * members;
        previous_last = last;
    }
    // The closing offset is the end of the last sample.
    offsets.push_back(static_cast<std::uint32_t>(v));
    return offsets;
}

// Walks the runs without writing an offset for each sample. With a payload offset of 38 and runs
// of length 10 ending at samples 1 and 4, it makes uniform(38, 10, 5), which stands for the
// offsets 38, 48 and so on up to 88.
sample_offset_table byte_run_offsets(const shape_table& shapes, const byte_run_table& byte_runs,
                                     std::uint64_t payload_offset, std::int32_t expected_samples,
                                     std::uint64_t payload_size)
{
    // Only runs that `expand_byte_runs` takes without complaint, all of one
    // length, make a uniform table; everything else, refusals included, is
    // left to it, so that both give the same offsets and the same errors.
    const auto expanded = [&] {
        return sample_offset_table(expand_byte_runs(shapes, byte_runs, payload_offset, expected_samples, payload_size));
    };
    if (payload_offset > u32_limit || !shapes.has_layout() || byte_runs.empty()) {
        return expanded();
    }
    const std::uint64_t sample_count = shapes.sample_count();
    const std::uint64_t limit = std::min<std::uint64_t>(payload_offset + payload_size, u32_limit);
    std::uint64_t samples = 0;
    std::uint32_t length = 0;
    bool seen = false;
    std::int64_t previous_last = -1;
    for (std::uint32_t k = 0; k < byte_runs.rows(); ++k) {
        const byte_run run = byte_runs[k];
        const std::int64_t last = run.last;
        if (last == previous_last) {
            continue;
        }
        // Until a run has been counted there is no length to compare with; seen tells that state
        // from a true length of 0.
        if (last < previous_last || std::uint64_t(last) >= sample_count || (seen && run.length != length)) {
            return expanded();
        }
        length = run.length;
        seen = true;
        samples += run_members(std::uint64_t(last), previous_last);
        // At most 2^32 samples of less than 2^32 bytes: no product wraps.
        if (payload_offset + std::uint64_t(length) * samples > limit) {
            return expanded();
        }
        previous_last = last;
    }
    return sample_offset_table::uniform(static_cast<std::uint32_t>(payload_offset), length, samples);
}

} // namespace impl

} // namespace chunk_format
