#include <string>

#include <fmt/format.h>

#include "base/exception.hpp"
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
#include "nd/kinds/none_array.hpp"
#include "nd/values/eval.hpp"

namespace morvenic_core {

namespace {

// A task compressing one coerced image into a one-dimensional bytes array.
// The typed None value is kept as it is: it is stored as a sample without
// bytes, which reads back as None.
async::promise<nd::array> compress_image(nd::array coerced, std::uint8_t compression)
{
    if (coerced.is_null_value()) {
        return impl::ready(std::move(coerced));
    }
    return impl::run_media_task([coerced = std::move(coerced), compression] {
        auto bytes = impl::compress_sample(nd::eval(coerced), compression);
        return nd::make_buffer_array(base::read_buffer::adopt(std::move(bytes)), nd::dtype::bytes);
    });
}

// Stored image bytes decoded with the format detected from them; no bytes,
// or a None, give the typed None value of an image.
async::promise<nd::array> decode_image(const nd::array& value, nd::dtype dtype)
{
    if (impl::is_none(value)) {
        // A None kept among encoded files before they are stored.
        return impl::ready(nd::impl::make_none_array(3, dtype));
    }
    if (value.dtype() != nd::dtype::bytes) {
        return impl::ready(nd::cast(value, dtype));
    }
    auto bytes = impl::bytes_of(value);
    if (bytes.empty()) {
        return impl::ready(nd::impl::make_none_array(3, dtype));
    }
    return impl::run_media_task([bytes = std::move(bytes), dtype] {
        return decompress_sample(bytes.data(), bytes.size(), dtype, compression::null);
    });
}

// The compression whose header gives an encoded image's shape when the
// chunk stores it: the column's png or jpeg. A column without a sample
// compression keeps bytes as the plain values they are and reads none.
codecs::compression header_format(std::uint8_t sample_compression)
{
    if (sample_compression == compression::png || sample_compression == compression::jpeg) {
        return static_cast<codecs::compression>(sample_compression);
    }
    return codecs::compression::none;
}

// Encoded image bytes must have a header their shape can be read from, as
// the chunk that stores them reads it; `where` names the row in the refusal.
void check_image_header(const nd::array& value, std::uint8_t sample_compression, const std::string& where)
{
    if (impl::is_none(value) || value.is_null() || value.size() == 0) {
        return;
    }
    const auto format = header_format(sample_compression);
    if (format == codecs::compression::none) {
        return;
    }
    const auto bytes = impl::bytes_of(value);
    if (bytes.size() == 0) {
        return;
    }
    try {
        (void)chunk_format::shape_from_header(bytes.data(), bytes.size(), format);
    } catch (const base::exception& e) {
        throw unreadable_image_header(where, e.what());
    }
}

// The rows of a batch of encoded images, each checked as above.
void check_image_headers(const nd::array& batch, std::uint8_t sample_compression)
{
    const auto n = impl::row_count(batch);
    for (std::uint64_t i = 0; i < n; ++i) {
        check_image_header(batch[i], sample_compression, fmt::format("row {} of the appended rows", i));
    }
}

} // namespace

async::promise<nd::array> media_convert_sample(nd::array value, const image_type& t)
{
    if (value.dtype() == nd::dtype::bytes) {
        check_image_header(value, t.sample_compression, "the given row");
        return impl::ready(std::move(value));
    }
    check_sample(t.element_type, value);
    auto coerced = coerce_sample(t.element_type, value);
    if (t.sample_compression == compression::null) {
        return impl::ready(std::move(coerced));
    }
    return compress_image(std::move(coerced), t.sample_compression);
}

async::promise<nd::array> media_convert_batch(nd::array batch, const image_type& t)
{
    if (batch.dtype() == nd::dtype::bytes) {
        check_image_headers(batch, t.sample_compression);
        return impl::ready(std::move(batch));
    }
    check_batch(t.element_type, batch);
    auto coerced = coerce_batch(t.element_type, batch);
    if (t.sample_compression == compression::null) {
        return impl::ready(std::move(coerced));
    }
    const auto n = impl::row_count(coerced);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(compress_image(coerced[i], t.sample_compression));
    }
    return impl::join_rows(std::move(rows));
}

async::promise<nd::array> media_decode_sample(nd::array value, const image_type& t)
{
    return decode_image(value, t.element_type.dtype());
}

async::promise<nd::array> media_decode_batch(nd::array batch, const image_type& t)
{
    const auto dtype = t.element_type.dtype();
    const auto n = impl::row_count(batch);
    std::vector<async::promise<nd::array>> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(decode_image(batch[i], dtype));
    }
    return impl::join_rows(std::move(rows));
}

} // namespace morvenic_core
