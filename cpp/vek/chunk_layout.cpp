/*
 * Turns the bytes of one chunk file into a decoded_chunk that hands out the bytes and shape of
 * single samples. decode_whole_chunk drives the work: it reads and bounds the header tables, tries
 * a fixed-stride form, and otherwise expands the tables into per-sample offsets and shapes before
 * unpacking the payload. Offsets of raw, lz4 and zlib chunks count from the start of the file and
 * those of image chunks from the first pixel byte, so readers subtract offsets[0] to index the
 * buffer. A sample without bytes is judged only when it is asked for.
 */
#include "vek/chunk_layout.hpp"

#include <limits>
#include <optional>
#include <string>

#include "codecs/bmp_codec.hpp"
#include "codecs/jp2_codec.hpp"
#include "codecs/jpeg_codec.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "codecs/payload/zlib_codec.hpp"
#include "codecs/png_codec.hpp"
#include "codecs/tiff_codec.hpp"
#include "vek/byte_cursor.hpp"
#include "vek/errors.hpp"

namespace vek {

namespace {

// decode_whole_chunk switches on these codes, and a code not listed here ends in its default
// branch with an exception.
constexpr std::uint8_t compression_none = 0;
constexpr std::uint8_t compression_png = 1;
constexpr std::uint8_t compression_jpeg = 3;
constexpr std::uint8_t compression_tiff = 4;
constexpr std::uint8_t compression_jp2 = 5;
constexpr std::uint8_t compression_bmp = 6;
constexpr std::uint8_t compression_lz4 = 10;
constexpr std::uint8_t compression_zlib = 18;

// Being noreturn, it lets the checks below go on as if their condition held.
[[noreturn]] void corrupted()
{
    throw dataset_corrupted(corruption::chunk_load_failed);
}

// Bytes per element by dtype code; str, object, bytes and unknown count bytes.
std::uint64_t element_size(std::uint8_t dtype)
{
    // The largest size is 16, which the overflow bounds in decode_whole_chunk and
    // fixed_shape_chunk rely on.
    static constexpr std::uint8_t sizes[] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 1, 1, 1, 2, 2, 16, 1};
    return dtype < sizeof sizes ? sizes[dtype] : 1;
}

// `at` is a byte offset, not a row number: row k keeps its byte count at 12 * k and its last
// sample index at 12 * k + 8.
std::uint32_t stored_u32(std::span<const std::uint8_t> rows, std::uint64_t at)
{
    return impl::byte_cursor(rows).u32(at);
}

// Product of a row's extents (the row without its last value), saturating so
// a mutated row cannot wrap to a small size.
std::uint64_t extent_product(const shape_row& row)
{
    // The product starts at 1, so a row holding nothing but its last index counts as one element.
    // The row {2, 3, 4, 9} gives 2 * 3 * 4 = 24, the 9 being the index.
    std::uint64_t product = 1;
    for (std::size_t d = 0; d + 1 < row.size(); ++d) {
        // The division tests for overflow before the multiplication happens; a zero extent skips
        // it, since dividing by zero is undefined.
        if (row[d] != 0 && product > std::numeric_limits<std::uint64_t>::max() / row[d]) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        product *= row[d];
    }
    return product;
}

// The pixels of a chunk stored as one image: its samples' bytes one after
// another.
codecs::byte_vector decode_chunk_image(std::uint8_t compression, const std::uint8_t* data, std::size_t size)
{
    switch (compression) {
    case compression_png: return codecs::png_decode(data, size).pixels;
    case compression_jpeg: return codecs::jpeg_decode(data, size).pixels;
    case compression_tiff: return codecs::tiff_decode(data, size).pixels;
    case compression_jp2: return codecs::jp2_decode(data, size).pixels;
    // The only caller passes one of the five image codes, so what is left here is bmp.
    default: return codecs::bmp_decode(data, size).pixels;
    }
}

// The layout of an image chunk's decoded pixels: each shape row gives the
// samples it covers its extents and the element size times their product.
chunk_layout image_chunk_layout(const chunk_header& header, const chunk_properties& properties,
                                std::uint64_t decoded_size)
{
    // Offsets start at 0 because they index the decoded pixels, not the file. With one-byte
    // elements, the rows {4, 4, 3, 0} and {2, 2, 3, 2} give 48 bytes for sample 0 and 12 each for
    // samples 1 and 2, so the offsets are 0, 48, 60, 72.
    chunk_layout layout;
    std::uint64_t offset = 0;
    std::int64_t previous_last = -1;
    for (const auto& row : header.shape_rows) {
        if (row.empty()) {
            corrupted();
        }
        const std::int64_t last = row.back();
        const std::uint64_t product = extent_product(row);
        // Checked before multiplying by the element size, so that a saturated product cannot wrap
        // into a small byte count.
        if (product > decoded_size) {
            corrupted();
        }
        const std::uint64_t bytes = product * element_size(properties.dtype);
        for (std::int64_t i = previous_last + 1;
             i <= last && layout.shapes.size() < static_cast<std::size_t>(properties.samples); ++i) {
            layout.offsets.push_back(static_cast<std::uint32_t>(offset));
            // The last index is dropped here, which is why decode_whole_chunk passes true for
            // rows_without_index.
            layout.shapes.emplace_back(row.begin(), row.end() - 1);
            offset += bytes;
            if (offset > decoded_size || offset > std::numeric_limits<std::uint32_t>::max()) {
                corrupted();
            }
        }
        // A row whose last index does not advance adds no samples and must not pull the mark back,
        // or the next row would cover the same samples again.
        previous_last = std::max(previous_last, last);
    }
    layout.offsets.push_back(static_cast<std::uint32_t>(offset));
    return layout;
}

} // namespace

// The file holds a version length byte, the version text, two 32-bit counts, the shape table, a
// 32-bit byte row count, the byte rows and then the payload. With a 5-byte version, one shape row
// of 4 columns and one byte row, the shape table starts at 14, the byte row count is at 30, the
// byte row at 34 and the payload at 46. The returned byte_rows is a view into `bytes`, so the file
// must outlive the header.
chunk_header read_chunk_header(std::span<const std::uint8_t> bytes, std::int32_t samples)
{
    const impl::byte_cursor file(bytes);
    if (!file.holds(0, 1)) {
        corrupted();
    }
    const std::uint64_t version_length = file.u8(0);
    if (!file.holds(1 + version_length, 8)) {
        corrupted();
    }
    const std::uint64_t rows = file.u32(1 + version_length);
    const std::uint64_t columns = file.u32(5 + version_length);
    const std::uint64_t table_at = 9 + version_length;
    // Both counts are at most 2^32 − 1, so 4 × rows × columns fits 64 bits
    // only after bounding one of them; bound each by the file first.
    if (rows != 0 && (columns == 0 || columns > file.size() / 4 || rows > file.size() / (4 * columns))) {
        corrupted();
    }
    const std::uint64_t table_bytes = 4 * rows * columns;
    // The extra 4 bytes are the byte row count that follows the table, which is read without
    // another check.
    if (!file.holds(table_at, table_bytes + 4)) {
        corrupted();
    }
    chunk_header header;
    header.shape_rows.reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        shape_row row(columns);
        for (std::uint64_t c = 0; c < columns; ++c) {
            row[c] = file.u32(table_at + 4 * (r * columns + c));
        }
        header.shape_rows.push_back(std::move(row));
    }
    const std::uint64_t count_at = table_at + table_bytes;
    const std::uint64_t byte_rows = file.u32(count_at);
    // Dividing the bytes that remain by 12 bounds the count without a multiplication and keeps the
    // subspan below inside the file.
    if (byte_rows > (file.size() - count_at - 4) / 12) {
        corrupted();
    }
    header.byte_row_count = static_cast<std::uint32_t>(byte_rows);
    header.byte_rows = bytes.subspan(count_at + 4, 12 * byte_rows);
    header.payload_offset = count_at + 4 + 12 * byte_rows;
    // Layout offsets are 32-bit and begin at this value, so a larger one would be cut off when
    // stored.
    if (header.payload_offset > std::numeric_limits<std::uint32_t>::max()) {
        corrupted();
    }
    // A run may not reach past the chunk's samples: the last indices are
    // stored counts, and expanding a mutated one would allocate without bound.
    const std::int64_t limit = std::max<std::int64_t>(samples, 0);
    for (const auto& row : header.shape_rows) {
        if (static_cast<std::int64_t>(row.back()) >= limit) {
            corrupted();
        }
    }
    for (std::uint64_t k = 0; k < byte_rows; ++k) {
        if (static_cast<std::int64_t>(stored_u32(header.byte_rows, 12 * k + 8)) >= limit) {
            corrupted();
        }
    }
    return header;
}

// The two tables are expanded independently, so offsets and shapes may cover different numbers of
// samples; sample_span checks an index against both.
chunk_layout expand_chunk_layout(const chunk_header& header, std::int32_t samples)
{
    chunk_layout layout;
    std::int64_t previous = -1;
    for (const auto& row : header.shape_rows) {
        const std::int64_t last = row.back();
        // Last indices have to grow; a row that ends within the samples already covered adds
        // nothing.
        if (last < static_cast<std::int64_t>(layout.shapes.size())) {
            continue;
        }
        if (last != previous) {
            // `previous` is the last sample covered, starting at -1. Rows ending at 2 and 4
            // therefore add three copies (samples 0 to 2) and then two (samples 3 and 4).
            for (std::int64_t k = previous; k < last; ++k) {
                layout.shapes.push_back(row);
            }
            previous = last;
        }
    }
    if (layout.shapes.empty()) {
        // Without shape rows each sample gets the single extent 1; the 0 fills the place of the
        // last index, which sample_shape strips.
        layout.shapes.assign(static_cast<std::size_t>(std::max(samples, 0)), shape_row{1, 0});
    }
    std::uint64_t offset = header.payload_offset;
    previous = -1;
    for (std::uint32_t k = 0; k < header.byte_row_count; ++k) {
        const std::uint32_t size = stored_u32(header.byte_rows, 12 * std::uint64_t{k});
        const std::int64_t last = stored_u32(header.byte_rows, 12 * std::uint64_t{k} + 8);
        if (last == previous) {
            continue;
        }
        // From a payload offset of 46, a run of 10 bytes each ending at sample 1 and a run of 20
        // bytes ending at sample 2 give the starts 46, 56 and 66, and the push after the loop
        // closes the layout with 86.
        for (std::int64_t i = previous; i < last; ++i) {
            layout.offsets.push_back(static_cast<std::uint32_t>(offset));
            offset += size;
            // Checked after every sample, so the running offset still fits 32 bits when it is
            // stored next.
            if (offset > std::numeric_limits<std::uint32_t>::max()) {
                corrupted();
            }
        }
        previous = last;
    }
    // The closing entry is the end of the last sample; size() counts on there being one more
    // offset than samples.
    layout.offsets.push_back(static_cast<std::uint32_t>(offset));
    return layout;
}

// Two offsets make size() return 1 however many shape rows are kept, so the whole payload is
// served as sample 0.
chunk_layout unindexed_chunk_layout(const chunk_header& header, std::uint64_t file_size)
{
    if (file_size < header.payload_offset) {
        corrupted();
    }
    chunk_layout layout;
    layout.offsets = {static_cast<std::uint32_t>(header.payload_offset),
                      static_cast<std::uint32_t>(std::min<std::uint64_t>(file_size, UINT32_MAX))};
    layout.shapes.assign(header.shape_rows.begin(), header.shape_rows.end());
    return layout;
}

// fixed_count_ keeps its default of -1, which sends every accessor down the layout branch.
decoded_chunk::decoded_chunk(chunk_layout layout, base::read_buffer data, bool rows_without_index)
    : layout_(std::move(layout))
    , data_(std::move(data))
    , rows_without_index_(rows_without_index)
{
}

// The row keeps its last index, and sample_shape leaves it out of the extents. Nothing here
// compares the stride and count with the size of `data`; fixed_shape_chunk does that before
// constructing.
decoded_chunk::decoded_chunk(base::read_buffer data, shape_row row, std::uint64_t stride, std::int32_t count)
    : data_(std::move(data))
    , rows_without_index_(false)
    , fixed_count_(count)
    , stride_(stride)
    , fixed_row_(std::move(row))
{
}

base::read_buffer decoded_chunk::sample_span(std::int32_t i) const
{
    if (fixed_count_ >= 0) {
        if (i < 0 || i >= fixed_count_) {
            throw dataset_corrupted(corruption::chunk_encoder);
        }
        // No stored bytes is valid only for a shape with a zero extent, such as {0, 3}. For {2, 3}
        // the elements are absent, which is reported as a none sample.
        if (stride_ == 0) {
            const auto extents = sample_shape(i);
            if (extents.empty() || extent_product(fixed_row_) != 0) {
                throw none_sample_exception();
            }
            return {};
        }
        const std::uint64_t first = static_cast<std::uint64_t>(i) * stride_;
        // The buffer's subspan takes a begin and an end, unlike std::span, which takes an offset
        // and a count.
        return data_.subspan(first, first + stride_);
    }
    if (i < 0 || i >= size() || static_cast<std::size_t>(i) >= layout_.shapes.size()) {
        throw dataset_corrupted(corruption::chunk_encoder);
    }
    // The buffer begins at the first sample, so the first offset is taken off. Offsets 46, 56, 66
    // put sample 1 at bytes 10 to 20.
    const std::uint32_t first = layout_.offsets[i] - layout_.offsets[0];
    const std::uint32_t length = layout_.offsets[i + 1] - layout_.offsets[i];
    if (length == 0) {
        const auto extents = sample_shape(i);
        std::uint64_t product = 1;
        for (auto e : extents) {
            product *= e;
        }
        if (extents.empty() || product != 0) {
            throw none_sample_exception();
        }
        return {};
    }
    return data_.subspan(first, std::uint64_t{first} + length);
}

// Samples without bytes inside the range are not reported, unlike in sample_span; they simply add
// nothing to the view. An `end` equal to size() is allowed because the closing offset exists.
base::read_buffer decoded_chunk::samples_span(std::int32_t first, std::int32_t end) const
{
    if (first < 0 || end < first || end > size()) {
        throw dataset_corrupted(corruption::chunk_encoder);
    }
    if (fixed_count_ >= 0) {
        return data_.subspan(static_cast<std::uint64_t>(first) * stride_, static_cast<std::uint64_t>(end) * stride_);
    }
    const std::uint64_t from = layout_.offsets[static_cast<std::size_t>(first)] - layout_.offsets[0];
    const std::uint64_t to = layout_.offsets[static_cast<std::size_t>(end)] - layout_.offsets[0];
    if (to > data_.size()) {
        throw dataset_corrupted(corruption::chunk_encoder);
    }
    return data_.subspan(from, to);
}

// The returned span points into this object and must not outlive it. Short rows are stored inline,
// so moving the chunk can invalidate the span as well.
std::span<const std::uint32_t> decoded_chunk::sample_shape(std::int32_t i) const
{
    if (fixed_count_ >= 0) {
        if (i < 0 || i >= fixed_count_) {
            throw dataset_corrupted(corruption::chunk_encoder);
        }
        return {fixed_row_.data(), fixed_row_.size() - 1};
    }
    if (i < 0 || static_cast<std::size_t>(i) >= layout_.shapes.size()) {
        throw dataset_corrupted(corruption::chunk_encoder);
    }
    const auto& row = layout_.shapes[i];
    const std::size_t extents = rows_without_index_ ? row.size() : row.size() - 1;
    return {row.data(), extents};
}

namespace {

// A static tensor's chunk of one run of one shape and one size: the samples
// lie back to back from the payload, stride bytes each. Nothing for a file
// that says otherwise, which is read by its layout.
[[gnu::noinline]] std::optional<decoded_chunk>
fixed_shape_chunk(const base::read_buffer& file, const chunk_header& header, const chunk_properties& properties)
{
    // Any mismatch, from here on, returns nothing instead of failing, and the caller falls back to
    // the general layout, which does its own checks.
    if (!properties.fixed_shape || properties.chunk_compression != compression_none || properties.samples <= 0 ||
        header.shape_rows.size() != 1 || header.byte_row_count != 1 || header.shape_rows[0].empty()) {
        return std::nullopt;
    }
    const auto& row = header.shape_rows[0];
    const std::uint32_t bytes = stored_u32(header.byte_rows, 0);
    const std::uint32_t last = stored_u32(header.byte_rows, 8);
    const std::uint64_t product = extent_product(row);
    // The stored byte count is 32-bit, so UINT64_MAX can never equal it and an oversized shape is
    // turned away. Below that bound the product times 16 still fits 64 bits.
    const std::uint64_t stride = product > UINT32_MAX ? UINT64_MAX : product * element_size(properties.dtype);
    const auto count = static_cast<std::uint64_t>(properties.samples);
    // Both runs must end at the last sample, count - 1, so that one row describes the whole chunk.
    // A byte count of 0 is accepted too and becomes a stride of 0, which sample_span settles by
    // the shape.
    if (row.back() != count - 1 || last != count - 1 || (bytes != stride && bytes != 0) ||
        header.payload_offset + count * bytes > file.size()) {
        return std::nullopt;
    }
    shape_row kept;
    kept.assign(row.begin(), row.end());
    return decoded_chunk(file.subspan(header.payload_offset, header.payload_offset + count * bytes), std::move(kept),
                         bytes, properties.samples);
}

} // namespace

decoded_chunk decode_whole_chunk(base::read_buffer file, const chunk_properties& properties)
{
    // The header views the memory of `file`, so `file` has to stay alive until the tables have
    // been used.
    const auto header = read_chunk_header(file.span(), properties.samples);
    if (auto fixed = fixed_shape_chunk(file, header, properties)) {
        return std::move(*fixed);
    }
    chunk_layout layout = header.byte_row_count == 0 ? unindexed_chunk_layout(header, file.size())
                                                     : expand_chunk_layout(header, properties.samples);
    // This is a difference of file offsets, so it equals the number of payload bytes the samples
    // need and can be compared with the decompressed size.
    const std::uint64_t span_bytes = std::uint64_t{layout.offsets.back()} - layout.offsets.front();
    switch (properties.chunk_compression) {
    case compression_none: {
        // The samples must end inside the file; bytes after the last one are tolerated and stay in
        // the buffer.
        if (layout.offsets.back() > file.size()) {
            corrupted();
        }
        auto data = file.subspan(layout.offsets.front(), file.size());
        return decoded_chunk(std::move(layout), std::move(data), false);
    }
    case compression_lz4:
    case compression_zlib: {
        std::uint64_t expected = 0;
        for (const auto& row : header.shape_rows) {
            const std::uint64_t product = extent_product(row);
            const std::uint64_t bytes =
                product > UINT64_MAX / 16 ? UINT64_MAX / 2 : product * element_size(properties.dtype);
            // The running total is held to the int32 maximum because the decompressors take the
            // expected size as a 32-bit signed number.
            expected = std::min<std::uint64_t>(expected + bytes, std::numeric_limits<std::int32_t>::max());
        }
        const auto* payload = file.data() + header.payload_offset;
        const std::size_t payload_size = file.size() - header.payload_offset;
        codecs::byte_vector decoded;
        try {
            decoded = properties.chunk_compression == compression_lz4
                          ? codecs::lz4_decompress(payload, payload_size, static_cast<std::int32_t>(expected))
                          : codecs::zlib_decompress(payload, payload_size, static_cast<std::int32_t>(expected));
        } catch (const base::exception&) {
            corrupted();
        }
        // Fewer bytes than the offsets span would let a later sample reach past the buffer.
        if (span_bytes > decoded.size()) {
            corrupted();
        }
        auto data = base::read_buffer::adopt(std::move(decoded));
        return decoded_chunk(std::move(layout), std::move(data), false);
    }
    case compression_png:
    case compression_jpeg:
    case compression_tiff:
    case compression_jp2:
    case compression_bmp: {
        const auto* payload = file.data() + header.payload_offset;
        const std::size_t payload_size = file.size() - header.payload_offset;
        codecs::byte_vector pixels;
        try {
            pixels = decode_chunk_image(properties.chunk_compression, payload, payload_size);
        } catch (const std::exception&) {
            corrupted();
        }
        // The layout built earlier measures file offsets, so an image chunk replaces it with one
        // measured over its decoded pixels.
        auto image_layout = image_chunk_layout(header, properties, pixels.size());
        return decoded_chunk(std::move(image_layout), base::read_buffer::adopt(std::move(pixels)), true);
    }
    default:
        throw exception("Chunk compression " + std::to_string(properties.chunk_compression) +
                        " is not supported by the former-format reader.");
    }
}

} // namespace vek
