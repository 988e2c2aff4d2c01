/*
 * Builds a column type from a JSON document that holds a kind name and a data object. The entry
 * function resolves the name, checks the data and passes both to a switch that picks the reader
 * for the kind. Sequences, links, nullables and struct fields call the entry function again, so
 * the recursion follows the nesting of the document. Audio and serial types go through the checked
 * factories; the other kinds fill their records directly.
 */
#include "morvenic_core/types/type_json.hpp"

#include <memory>
#include <string>

#include "morvenic_core/types/bbox_names.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "morvenic_core/types/impl/json_values.hpp"

namespace morvenic_core {

namespace {

using json_in = icm::const_simd_json;

// The short spelling's member when present, else the long one's, else nothing.
std::optional<json_in> find_either(const json_in& data, std::string_view long_key, std::string_view short_key)
{
    if (auto value = data.find(short_key)) {
        return value;
    }
    return data.find(long_key);
}

// Each call makes its own shared object. Two links read from the same document are therefore
// unequal, since links compare by that object.
std::shared_ptr<const type> read_shared(const json_in& document)
{
    return std::make_shared<const type>(type_from_json(document));
}

type read_generic(const json_in& data)
{
    generic_type record;
    record.element_type = nd_type_from_json(data.at("type", "t"));
    record.format = storage_format_from_json(data.at("format", "f"));
    // Without this key the index stays unset, which is not the same as none; unrecognised text
    // does set none.
    if (const auto index = find_either(data, "indexing", "i")) {
        record.index = morvenic_index_type::from_string(index->get_string());
    }
    return record;
}

// Both members are optional, and a missing one keeps the record's default: no index and lz4
// chunks.
type read_text(const json_in& data)
{
    text_type record;
    if (const auto index = find_either(data, "indexing", "i")) {
        record.index = morvenic_index_type::from_string(index->get_string());
    }
    if (const auto chunk = find_either(data, "chunk_compression", "cc")) {
        record.chunk_compression = impl::read_compression_value(*chunk);
    }
    return record;
}

// Never returns none: an embedding with no index named, or with an unrecognised name, gets
// clustered. When "quantization" is present it decides alone and "index" is not read, so any mode
// other than the two quantized names gives clustered.
morvenic_index_type::type read_embedding_index(const json_in& data)
{
    if (const auto quantization = data.find("quantization")) {
        const std::string_view mode = quantization->get_string();
        return mode == "binary_quantized" || mode == "quantized" ? morvenic_index_type::clustered_quantized
                                                                 : morvenic_index_type::clustered;
    }
    if (const auto index = data.find("index")) {
        const auto kind = morvenic_index_type::from_string(index->get_string());
        return kind == morvenic_index_type::none ? morvenic_index_type::clustered : kind;
    }
    return morvenic_index_type::clustered;
}

type read_embedding(const json_in& data)
{
    embedding_type record;
    record.index = read_embedding_index(data);
    const nd::dtype dtype = impl::read_dtype_value(data.at("dtype"));
    record.size = impl::read_count(data.at("size"));
    // The size is kept twice, as the record's number and as the single extent of the element type;
    // 384 gives size 384 and shape [384]. Equality compares both, so they have to be set together.
    record.element_type = nd::type(dtype, icm::shape{static_cast<std::int64_t>(record.size)});
    return record;
}

// The scalar type of an element type document with three free dimensions.
nd::type three_free_dimensions(const json_in& document)
{
    return nd::type(nd_type_from_json(document).scalar(), 3);
}

// There are three outcomes. Null or an empty array means no coordinates at all; any other value
// that is not an object gives coordinates with mode and type both unset; an object sets whichever
// of the two it names.
std::optional<bbox_coords> read_coords(const json_in& value)
{
    if (value.is_null_or_empty_array()) {
        return std::nullopt;
    }
    bbox_coords coords;
    if (!value.is_object()) {
        return coords;
    }
    if (const auto mode = value.find("mode")) {
        coords.mode = bbox_coordinate_format_from_name(mode->get_string());
    }
    if (const auto pixel = value.find("type")) {
        coords.type = bbox_pixel_format_from_name(pixel->get_string());
    }
    return coords;
}

type read_bbox(const json_in& data)
{
    bounding_box_type record;
    record.coords = read_coords(data.at("coords"));
    record.element_type = three_free_dimensions(data.at("type"));
    return record;
}

type read_kind(type_kind kind, const json_in& data)
{
    switch (kind) {
    case type_kind::generic: return read_generic(data);
    case type_kind::text: return read_text(data);
    // Nothing is read from the data, so a dict read from JSON always has the index none.
    case type_kind::dict: return dict_type{morvenic_index_type::none};
    case type_kind::embedding: return read_embedding(data);
    case type_kind::sequence: return sequence_type{read_shared(data.at("type"))};
    case type_kind::image: {
        image_type record;
        // The short key wins when both spellings are present, here and for the element type below.
        record.sample_compression =
            impl::read_compression_value(data.contains("c") ? data.at("c") : data.at("sample_compression"));
        record.element_type = three_free_dimensions(data.contains("t") ? data.at("t") : data.at("type"));
        return record;
    }
    case type_kind::bbox: return read_bbox(data);
    case type_kind::bmask: {
        binary_mask_type record;
        record.sample_compression = impl::read_compression_value(data.at("sample_compression"));
        record.chunk_compression = impl::read_compression_value(data.at("chunk_compression"));
        // The element type is optional for this kind; without it the record keeps its default,
        // three-dimensional boolean.
        if (const auto element = data.find("type")) {
            record.element_type = three_free_dimensions(*element);
        }
        return record;
    }
    case type_kind::smask: {
        segment_mask_type record;
        record.chunk_compression = impl::read_compression_value(data.at("chunk_compression"));
        record.sample_compression = impl::read_compression_value(data.at("sample_compression"));
        record.element_type = three_free_dimensions(data.at("type"));
        return record;
    }
    case type_kind::link: return link_type{read_shared(data.at("subtype"))};
    case type_kind::polygon: return polygon_type{nd::type(nd::dtype::float32, 3)};
    // Unlike the image and mask kinds, a class label keeps the shape from its element type
    // document.
    case type_kind::class_label: return class_label_type{nd_type_from_json(data.at("type"))};
    case type_kind::point: {
        point_type record;
        // A point without this member keeps the default of two dimensions.
        if (const auto dimensions = data.find("dimensions")) {
            record.dimensions = impl::read_count(*dimensions);
        }
        record.dtype = impl::read_dtype_value(data.at("type"));
        return record;
    }
    case type_kind::video:
        return video_type{nd::type(nd::dtype::bytes, 4), impl::read_compression_value(data.at("sample_compression"))};
    case type_kind::medical:
        return medical_type{impl::read_compression_value(data.at("compression")), nd::type(nd::dtype::uint8, 3)};
    case type_kind::audio: {
        const std::uint8_t sample_compression = impl::read_compression_value(data.at("sample_compression"));
        // The factory keeps only the scalar, so a shape in the document is replaced by two
        // dimensions, and it throws for a compression other than null, wav or mp3.
        return type::make_audio(nd_type_from_json(data.at("type")), sample_compression);
    }
    case type_kind::mesh: return mesh_type{nd::type(nd::dtype::object)};
    case type_kind::struct_: {
        // The data object is itself the field list, each member name mapping to a full type
        // document. The list is filled while still mutable and becomes read-only once the record
        // takes it.
        auto fields = std::make_shared<type_fields>();
        for (const auto& [name, field] : data.members()) {
            // A repeated name keeps its first definition.
            fields->add(std::string(name), type_from_json(field));
        }
        return struct_type{std::move(fields)};
    }
    case type_kind::nullable: return nullable_type{read_shared(data.at("type"))};
    // The factory throws for a dtype that is not an integer.
    case type_kind::serial: return type::make_serial(nd::dtype_from_name(data.at("dtype", "dt").get_string()));
    }
    // Each case above returns or throws, so only a kind value without a case gets here.
    throw unknown_type_kind(kind_name(kind));
}

} // namespace

type type_from_json(const icm::const_simd_json& document)
{
    const std::string_view name = document.at("kind", "k").get_string();
    const json_in data = document.at("data", "d");
    type_kind kind{};
    // The kind is resolved before the data is checked, so an unknown kind is reported by name even
    // when its data is not an object.
    if (!kind_from_name(name, kind)) {
        throw unknown_type_kind(name);
    }
    // Kinds such as dict, polygon and mesh read nothing from the data, so without this check they
    // would accept a value of any JSON type.
    impl::require_object(data);
    return read_kind(kind, data);
}

} // namespace morvenic_core
