#include "base/exception.hpp"
#include "chunk_format/chunk_arrays.hpp"
#include "chunk_format/sample_encoding.hpp"
#include "codecs/payload/compression.hpp"
#include "morvenic_core/coercion/sample_coercion.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/media/impl/sample_compressor.hpp"
#include "morvenic_core/media/media_conversion.hpp"
#include "morvenic_core/types/compression_names.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/span_array.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

// Binary and segment masks share their stored form: the compressed payload
// as a bytes array that keeps the mask's shape, so that lz4 and zstd
// payloads can be given their shape back when they are read.
namespace morvenic_core {

namespace {

struct mask_column {
    const nd::type& element_type;
    std::uint8_t compression;
};

// Already compressed mask bytes must be an image file.
void test_compressed_mask(const nd::array& value, std::uint8_t compression)
{
    if (compression == compression::null || impl::is_none(value) || value.size() == 0) {
        return;
    }
    const auto bytes = impl::bytes_of(value);
    const auto detected = codecs::compression_byte(codecs::detect_compression(bytes.data(), bytes.size()));
    if (detected != compression::png && detected != compression::jpeg) {
        throw unsupported_sample_compression(compression_name(detected), "jpeg or png");
    }
}

// Compressions whose payloads the column labels with the mask's shape.
bool is_payload_compression(std::uint8_t compression) noexcept
{
    return chunk_format::impl::keeps_recorded_shape(compression);
}

// A png or jpeg file written as bytes to an lz4 or zstd column is labelled
// with the image's shape from its header (height, width, channels): the
// chunk records the shape of such bytes as given, and the column's own
// payloads carry the mask's shape, so both kinds of rows of one chunk then
// have the same number of dimensions. Bytes whose header cannot be read keep
// their own shape and fail when they are decoded, as before.
nd::array labelled_image_file(nd::array value, std::uint8_t compression)
{
    if (!is_payload_compression(compression) || value.is_null() || value.is_null_value() || value.size() == 0) {
        return value;
    }
    auto bytes = impl::bytes_of(value);
    const auto detected = codecs::detect_compression(bytes.data(), bytes.size());
    const auto id = codecs::compression_byte(detected);
    if (id != compression::png && id != compression::jpeg) {
        return value;
    }
    icm::shape shape;
    try {
        shape = chunk_format::shape_from_header(bytes.data(), bytes.size(), detected);
    } catch (const base::exception&) {
        return value;
    }
    if (shape.size() != 3) {
        return value;
    }
    return nd::adapt_buffer(std::move(bytes), shape, nd::dtype::bytes);
}

// The rows of a bytes batch, image files labelled as above; the batch as it
// is when no row changes.
nd::array labelled_image_files(nd::array batch, std::uint8_t compression)
{
    if (!is_payload_compression(compression)) {
        return batch;
    }
    const auto n = impl::row_count(batch);
    icm::vector<nd::array> rows;
    rows.reserve(n);
    bool changed = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        nd::array row = batch[i];
        const auto before = row.shape();
        rows.push_back(labelled_image_file(std::move(row), compression));
        changed = changed || rows.back().shape() != before;
    }
    if (!changed) {
        return batch;
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

// Columns compressed with lz4 or zstd also take png and jpeg files written
// as bytes (test_compressed_mask); those are decoded as the files they are.
// A zstd payload is a zlib stream (first byte 0x78) and never looks like
// either. An lz4 payload starts with its raw size, little-endian, which could
// spell a png or jpeg signature; the column wrote such a payload with the
// mask's shape, so its raw size is that shape's byte count, while a file
// written as bytes carries its own length.
bool holds_image_file(const base::read_buffer& bytes, std::uint8_t compression, const icm::shape& shape,
                      nd::dtype dtype)
{
    const auto detected = codecs::compression_byte(codecs::detect_compression(bytes.data(), bytes.size()));
    if (detected != compression::png && detected != compression::jpeg) {
        return false;
    }
    // An lz4 payload holds at least its four-byte raw size; anything shorter
    // (a bare jpeg signature) is no payload of the column's.
    if (compression != compression::lz4 || bytes.size() < 4) {
        return true;
    }
    const auto* b = bytes.data();
    const std::uint64_t raw_size = static_cast<std::uint64_t>(b[0]) | (static_cast<std::uint64_t>(b[1]) << 8) |
                                   (static_cast<std::uint64_t>(b[2]) << 16) | (static_cast<std::uint64_t>(b[3]) << 24);
    return raw_size != nd::impl::rows_bytes(shape, dtype);
}

// A file written as bytes to a column without sample compression, decoded
// into the mask it holds, as reading it would. Such a column stores the
// masks' elements alone, which a chunk cannot tell from the bytes of a
// file, so a file is stored as its mask. A missing value, or one without
// bytes, becomes the column's missing mask.
async::promise<nd::array> decoded_image_file(nd::array value, const nd::type& element_type)
{
    auto bytes = impl::bytes_of(value);
    if (bytes.empty()) {
        return impl::ready(
            nd::impl::make_none_array(static_cast<std::uint8_t>(element_type.shape().size()), element_type.dtype()));
    }
    return impl::run_media_task([bytes = std::move(bytes), dtype = element_type.dtype()] {
        return decompress_sample(bytes.data(), bytes.size(), dtype, compression::null, std::nullopt);
    });
}

// Mask bytes as the column keeps them: decoded without sample compression,
// labelled with their image's shape with lz4 or zstd.
async::promise<nd::array> stored_mask_bytes(nd::array value, const nd::type& element_type, std::uint8_t compression)
{
    if (compression == compression::null) {
        return decoded_image_file(std::move(value), element_type);
    }
    return impl::ready(labelled_image_file(std::move(value), compression));
}

async::promise<nd::array> compress_mask(nd::array coerced, std::uint8_t compression)
{
    return impl::run_media_task([coerced = std::move(coerced), compression] {
        const auto evaluated = nd::eval(coerced);
        auto bytes = impl::compress_sample(evaluated, compression);
        return nd::adapt_buffer(base::read_buffer::adopt(std::move(bytes)), evaluated.shape(), nd::dtype::bytes);
    });
}

// A missing mask is stored as missing, without a payload, so that it reads
// back as None whatever the column's compression.
async::promise<nd::array> store_mask(nd::array coerced, const mask_column& c)
{
    if (c.compression == compression::null || impl::is_none(coerced)) {
        return impl::ready(std::move(coerced));
    }
    return compress_mask(std::move(coerced), c.compression);
}

async::promise<nd::array> store_mask_batch(nd::array coerced, const mask_column& c)
{
    if (c.compression == compression::null) {
        return impl::ready(std::move(coerced));
    }
    const auto n = impl::row_count(coerced);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(store_mask(coerced[i], c));
    }
    return impl::join_rows(std::move(rows));
}

async::promise<nd::array> decode_mask(const nd::array& value, const mask_column& c)
{
    const auto dtype = c.element_type.dtype();
    if (impl::is_none(value)) {
        // A missing row of a batch of files keeps the dtype it was given.
        return impl::ready(nd::impl::make_none_array(static_cast<std::uint8_t>(value.shape().size()), dtype));
    }
    if (value.dtype() != nd::dtype::bytes) {
        return impl::ready(nd::cast(value, dtype));
    }
    std::optional<icm::shape> shape;
    if (c.compression == compression::lz4 || c.compression == compression::zstd) {
        shape = value.shape();
    }
    auto bytes = impl::bytes_of(value);
    if (bytes.empty()) {
        // A missing mask is stored without a payload.
        return impl::ready(nd::impl::make_none_array(static_cast<std::uint8_t>(value.shape().size()), dtype));
    }
    auto compression = c.compression;
    if (shape && holds_image_file(bytes, compression, *shape, dtype)) {
        compression = compression::null;
        shape.reset();
    }
    return impl::run_media_task([bytes = std::move(bytes), dtype, compression, shape] {
        return decompress_sample(bytes.data(), bytes.size(), dtype, compression, shape);
    });
}

async::promise<nd::array> decode_mask_batch(const nd::array& batch, const mask_column& c)
{
    const auto n = impl::row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(decode_mask(batch[i], c));
    }
    return impl::join_rows(std::move(rows));
}

// Whether a batch of differently shaped rows holds a file where its dtype,
// which is that of its first row, says arrays, or an array where it says
// files: beside each other, or after a missing first row.
bool mixes_files_and_arrays(const nd::array& batch)
{
    if (!batch.is_dynamic()) {
        return false;
    }
    const bool says_files = batch.dtype() == nd::dtype::bytes;
    const auto n = impl::row_count(batch);
    for (std::uint64_t i = 0; i < n; ++i) {
        const nd::array row = batch[i];
        if (!impl::is_none(row) && (row.dtype() == nd::dtype::bytes) != says_files) {
            return true;
        }
    }
    return false;
}

// Whether the rows of a bytes batch are decoded one by one: the column has
// no sample compression (decoded_image_file).
bool decodes_files(const nd::array& batch, std::uint8_t compression) noexcept
{
    return compression == compression::null && batch.dtype() == nd::dtype::bytes;
}

// Each row converted as a sample of its own, joined in row order; a missing
// row becomes the column's missing mask, as in a batch of arrays. A row that
// fails its checks refuses the whole batch; the work already queued for
// earlier rows is abandoned with their promises.
template <typename T>
async::promise<nd::array> convert_rows(const nd::array& batch, const T& t)
{
    const auto n = impl::row_count(batch);
    std::vector<nd::array> values;
    values.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        values.push_back(batch[i]);
    }
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (auto& v : values) {
        if (impl::is_none(v)) {
            rows.push_back(impl::ready(coerce_sample(t.element_type, v)));
        } else {
            rows.push_back(media_convert_sample(std::move(v), t));
        }
    }
    return impl::join_rows(std::move(rows));
}

mask_column column_of(const binary_mask_type& t)
{
    return {t.element_type, t.sample_compression};
}

mask_column column_of(const segment_mask_type& t)
{
    return {t.element_type, t.sample_compression};
}

} // namespace

async::promise<nd::array> media_convert_sample(nd::array value, const binary_mask_type& t)
{
    if (value.dtype() == nd::dtype::bytes) {
        test_compressed_mask(value, t.sample_compression);
        return stored_mask_bytes(std::move(value), t.element_type, t.sample_compression);
    }
    if (value.ndim() > 3) {
        throw nd::invalid_type_dimensions(3, value.ndim());
    }
    return store_mask(coerce_sample(t.element_type, value), column_of(t));
}

async::promise<nd::array> media_convert_batch(nd::array batch, const binary_mask_type& t)
{
    if (mixes_files_and_arrays(batch) || decodes_files(batch, t.sample_compression)) {
        return convert_rows(batch, t);
    }
    if (batch.dtype() == nd::dtype::bytes) {
        if (t.sample_compression != compression::null) {
            const auto n = impl::row_count(batch);
            for (std::uint64_t i = 0; i < n; ++i) {
                test_compressed_mask(batch[i], t.sample_compression);
            }
        }
        return impl::ready(labelled_image_files(std::move(batch), t.sample_compression));
    }
    if (batch.ndim() > 4) {
        throw nd::invalid_type_dimensions(4, batch.ndim());
    }
    impl::check_rows_of_dynamic_batch(batch, [](const nd::array& row) {
        if (row.ndim() > 3) {
            throw nd::invalid_type_dimensions(3, row.ndim());
        }
    });
    return store_mask_batch(coerce_batch(t.element_type, batch), column_of(t));
}

async::promise<nd::array> media_decode_sample(nd::array value, const binary_mask_type& t)
{
    return decode_mask(value, column_of(t));
}

async::promise<nd::array> media_decode_batch(nd::array batch, const binary_mask_type& t)
{
    return decode_mask_batch(batch, column_of(t));
}

async::promise<nd::array> media_convert_sample(nd::array value, const segment_mask_type& t)
{
    if (value.dtype() == nd::dtype::bytes) {
        return stored_mask_bytes(std::move(value), t.element_type, t.sample_compression);
    }
    if (value.ndim() != 2 && value.ndim() != 3) {
        throw nd::invalid_type_dimensions(3, value.ndim());
    }
    return store_mask(coerce_sample(t.element_type, value), column_of(t));
}

async::promise<nd::array> media_convert_batch(nd::array batch, const segment_mask_type& t)
{
    if (mixes_files_and_arrays(batch) || decodes_files(batch, t.sample_compression)) {
        return convert_rows(batch, t);
    }
    if (batch.dtype() == nd::dtype::bytes) {
        return impl::ready(labelled_image_files(std::move(batch), t.sample_compression));
    }
    if (batch.ndim() != 3 && batch.ndim() != 4) {
        throw nd::invalid_type_dimensions(4, batch.ndim());
    }
    impl::check_rows_of_dynamic_batch(batch, [](const nd::array& row) {
        if (row.ndim() != 2 && row.ndim() != 3) {
            throw nd::invalid_type_dimensions(3, row.ndim());
        }
    });
    return store_mask_batch(coerce_batch(t.element_type, batch), column_of(t));
}

async::promise<nd::array> media_decode_sample(nd::array value, const segment_mask_type& t)
{
    return decode_mask(value, column_of(t));
}

async::promise<nd::array> media_decode_batch(nd::array batch, const segment_mask_type& t)
{
    return decode_mask_batch(batch, column_of(t));
}

} // namespace morvenic_core
