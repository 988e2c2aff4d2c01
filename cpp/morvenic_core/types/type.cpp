/*
 * Builds column types through factories that check their arguments and give each element type the
 * number of dimensions its kind needs. A refused argument throws before any record is built, and
 * the finished record converts implicitly to a type. Wrapping kinds move or copy their inner type
 * into a shared constant object, which later copies of the wrapper share. Lookup by name ends in
 * the same factories, and the remaining methods answer questions about a finished type.
 */
#include "morvenic_core/types/type.hpp"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "morvenic_core/types/exceptions.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic_core {

namespace {

bool one_of(std::uint8_t code, std::initializer_list<std::uint8_t> allowed) noexcept
{
    for (const std::uint8_t a : allowed) {
        if (a == code) {
            return true;
        }
    }
    return false;
}

// Changes only the letters A to Z, so the result does not depend on the locale and the bytes of
// non-ASCII text pass through unchanged.
std::string lower_ascii(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

} // namespace

storage_format default_storage_format()
{
    return storage_format{chunked_storage{compression::null, compression::null, false},
                          chunk_strategy{8000000, chunk_unit::bytes}};
}

type type::make_generic(nd::type element_type)
{
    return generic_type{std::move(element_type), default_storage_format(), std::nullopt};
}

type type::make_text(std::uint8_t chunk_compression, morvenic_index_type::type index)
{
    check_text_compression(chunk_compression);
    return text_type{chunk_compression, index};
}

// Takes only the scalar from the given element type: its own shape is dropped and replaced by
// three dimensions. A uint8 type of shape [10, 10] therefore becomes a three-dimensional uint8
// type.
type type::make_image(const nd::type& element_type, std::uint8_t sample_compression)
{
    if (!one_of(sample_compression, {compression::null, compression::png, compression::jpeg})) {
        throw invalid_image_compression(sample_compression);
    }
    return image_type{nd::type(element_type.scalar(), 3), sample_compression};
}

type type::make_binary_mask(std::uint8_t sample_compression, std::uint8_t chunk_compression)
{
    // Only what the refusal names passes: a zstd (zlib) sample compression
    // is not one a binary mask is written with.
    if (!one_of(sample_compression, {compression::null, compression::lz4})) {
        throw invalid_binary_mask_compression(sample_compression);
    }
    // The chunk compression is stored as given; only the sample compression is checked here.
    return binary_mask_type{nd::type(nd::dtype::boolean, 3), sample_compression, chunk_compression};
}

type type::make_segment_mask(const nd::type& element_type, std::uint8_t sample_compression,
                             std::uint8_t chunk_compression)
{
    // Only what the refusal names passes: the medical and zstd codes are not
    // segment-mask sample compressions.
    if (!one_of(sample_compression, {compression::null, compression::png, compression::lz4})) {
        throw invalid_segment_mask_compression(sample_compression);
    }
    // Unlike a binary mask, whose scalar is fixed to boolean, a segment mask keeps the caller's
    // scalar.
    return segment_mask_type{nd::type(element_type.scalar(), 3), sample_compression, chunk_compression};
}

type type::make_medical(std::uint8_t code)
{
    if (!one_of(code, {compression::null, compression::nii, compression::nii_gz, compression::dcm})) {
        throw invalid_medical_compression(code);
    }
    return medical_type{code, nd::type(nd::dtype::uint8, 3)};
}

type type::make_audio(const nd::type& element_type, std::uint8_t sample_compression)
{
    if (!one_of(sample_compression, {compression::null, compression::wav, compression::mp3})) {
        throw invalid_audio_compression(sample_compression);
    }
    // Audio gets two dimensions, whatever shape the caller's element type had.
    return audio_type{nd::type(element_type.scalar(), 2), sample_compression};
}

type type::make_video(std::uint8_t code)
{
    // There is a single accepted code, so null is refused here although the other media factories
    // take it.
    if (code != compression::mp4) {
        throw invalid_video_compression(code);
    }
    return video_type{nd::type(nd::dtype::bytes, 4), code};
}

type type::make_embedding(std::int64_t size, nd::dtype dtype, morvenic_index_type::type index)
{
    // The dynamic marker gives a dynamic shape; any other size becomes the single extent, so 768
    // gives [768].
    icm::shape shape = size == icm::shape::dynamic_extent ? icm::shape::dynamic() : icm::shape{size};
    return embedding_type{nd::type(dtype, std::move(shape)), static_cast<std::uint32_t>(size), index};
}

type type::make_polygon()
{
    return polygon_type{nd::type(nd::dtype::float32, 3)};
}

type type::make_bounding_box(const nd::type& element_type, std::optional<bbox_coords> coords)
{
    return bounding_box_type{nd::type(element_type.scalar(), 3), coords};
}

type type::make_sequence(const type& inner)
{
    // Looks only at the outermost kind of the inner type: a sequence directly inside a sequence is
    // refused, while a sequence of a nullable sequence passes.
    if (inner.kind() == type_kind::sequence) {
        throw invalid_sequence_of_sequence();
    }
    return sequence_type{std::make_shared<const type>(inner)};
}

type type::make_sequence(type&& inner)
{
    // The kind has to be read before the move below, which leaves the argument's contents
    // unspecified.
    if (inner.kind() == type_kind::sequence) {
        throw invalid_sequence_of_sequence();
    }
    return sequence_type{std::make_shared<const type>(std::move(inner))};
}

// Each call allocates a new subtype object. Since links are equal only when they share that
// object, two calls with the same subtype give unequal links, while a copy of one link equals its
// source.
type type::make_link(type subtype)
{
    return link_type{std::make_shared<const type>(std::move(subtype))};
}

type type::make_nullable(type inner)
{
    if (inner.kind() == type_kind::nullable) {
        throw std::invalid_argument("Cannot create nullable of nullable type");
    }
    return nullable_type{std::make_shared<const type>(std::move(inner))};
}

// Accepts the closed range of dtype codes from uint8 to int64. This relies on the integer dtypes
// having adjacent codes: another dtype numbered inside the range would be accepted as a serial.
type type::make_serial(nd::dtype dtype)
{
    const auto code = nd::to_code(dtype);
    if (code < nd::to_code(nd::dtype::uint8) || code > nd::to_code(nd::dtype::int64)) {
        throw std::invalid_argument(
            fmt::format("serial_type requires an integer dtype, got {}", nd::dtype_name(dtype)));
    }
    return serial_type{dtype};
}

void check_text_compression(std::uint8_t code)
{
    if (!one_of(code, {compression::null, compression::lz4, compression::zstd})) {
        throw invalid_text_compression(code);
    }
}

nd::type parse_dtype_name(std::string_view name)
{
    const nd::dtype d = nd::dtype_from_name(name);
    if (d == nd::dtype::object || d == nd::dtype::unknown) {
        throw nd::invalid_type(name);
    }
    return nd::type(d);
}

type type_from_name(std::string_view name)
{
    // The lowered copy serves only the two special names. The dtype parser gets the name as the
    // caller wrote it, so a refusal quotes the original spelling.
    const std::string lowered = lower_ascii(name);
    if (lowered == "dict") {
        return dict_type{morvenic_index_type::none};
    }
    if (lowered == "text") {
        return type::make_text(compression::lz4, morvenic_index_type::none);
    }
    return type::make_generic(parse_dtype_name(name));
}

std::vector<std::pair<std::string, type>> type::fields_in_order() const
{
    std::vector<std::pair<std::string, type>> fields;
    // The null test covers a struct record built without a schema, which gives an empty list like
    // any other kind.
    if (const auto* s = get_if<struct_type>(); s != nullptr && s->fields != nullptr) {
        fields.reserve(s->fields->size());
        for (const auto& [name, field_type] : *s->fields) {
            fields.emplace_back(name, field_type);
        }
    }
    return fields;
}

bool type::holds_texts_without_missing() const noexcept
{
    if (!has_kind()) {
        return false;
    }
    if (get_if<text_type>() != nullptr) {
        return true;
    }
    // Generic str values count only with an empty shape, that is, one text per row. An array of
    // texts does not, and neither does a nullable text, because its outer kind is nullable.
    const auto* generic = get_if<generic_type>();
    return generic != nullptr && generic->element_type.dtype() == nd::dtype::str &&
           generic->element_type.shape().empty();
}

} // namespace morvenic_core
