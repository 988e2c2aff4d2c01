/*
 * Builds the JSON tree of a column type in two mutually recursive steps. type_to_json wraps a kind
 * name and a data object, and data_to_json fills that object by visiting the record held in the
 * type, calling type_to_json again for inner types, link subtypes and struct fields. Keys differ
 * from kind to kind, so each branch fixes the stored form of its own record. The generic and text
 * branches are also spelled out by hand in type_json_text.cpp and have to change together with it.
 */
#include "morvenic_core/types/impl/json_values.hpp"
#include "morvenic_core/types/type_json.hpp"

namespace morvenic_core {

namespace {

// Gives a string for every code, so a missing compression is written as a name here and not as
// null.
icm::json name_of(std::uint8_t compression_code)
{
    return icm::json(compression_name(compression_code));
}

icm::json index_name(morvenic_index_type::type index)
{
    return icm::json(morvenic_index_type::to_string(index));
}

// Absent coordinates give an empty object, not null. Mode and type are optional on their own, so
// either key can appear without the other.
icm::json coords_to_json(const std::optional<bbox_coords>& coords)
{
    icm::json value = icm::json::object();
    if (!coords) {
        return value;
    }
    if (coords->mode) {
        switch (*coords->mode) {
        case bbox_format::ccwh: value.set("mode", "ccwh"); break;
        case bbox_format::ltwh: value.set("mode", "ltwh"); break;
        case bbox_format::ltrb: value.set("mode", "ltrb"); break;
        // Reached by enum values outside the three named ones; they are still written, so the key
        // shows that a mode was set.
        default: value.set("mode", "unknown"); break;
        }
    }
    if (coords->type) {
        switch (*coords->type) {
        case bbox_pixel_type::pixel: value.set("type", "pixel"); break;
        case bbox_pixel_type::fractional: value.set("type", "fractional"); break;
        default: value.set("type", "unknown"); break;
        }
    }
    return value;
}

// Returns only the value for "d"; the kind name is added by type_to_json. Inner and subtype
// pointers are dereferenced without a test, so wrapper types must hold a type.
icm::json data_to_json(const type& t)
{
    return std::visit(
        [](const auto& r) -> icm::json {
            using R = std::decay_t<decltype(r)>;
            icm::json data = icm::json::object();
            if constexpr (std::is_same_v<R, generic_type>) {
                data.set("t", nd_type_to_json(r.element_type));
                data.set("f", storage_format_to_json(r.format));
                if (r.index) {
                    data.set("i", index_name(*r.index));
                }
            } else if constexpr (std::is_same_v<R, text_type>) {
                data.set("i", index_name(r.index));
                data.set("cc", name_of(r.chunk_compression));
            } else if constexpr (std::is_same_v<R, dict_type> || std::is_same_v<R, mesh_type>) {
                // Nothing is written; a dict reads back with index none.
            } else if constexpr (std::is_same_v<R, embedding_type>) {
                data.set("size", icm::json(r.size));
                // Only the dtype of the element type is written for an embedding; its length
                // travels in "size" and the shape is not written.
                data.set("dtype", impl::write_dtype_value(r.element_type.dtype()));
                data.set("index", index_name(r.index));
            } else if constexpr (std::is_same_v<R, sequence_type> || std::is_same_v<R, nullable_type>) {
                // Each wrapper adds one level: a sequence of dict becomes
                // {"k":"sequence","d":{"type":{"k":"dict","d":{}}}}.
                data.set("type", type_to_json(*r.inner));
            } else if constexpr (std::is_same_v<R, image_type>) {
                data.set("t", nd_type_to_json(r.element_type));
                data.set("c", name_of(r.sample_compression));
            } else if constexpr (std::is_same_v<R, bounding_box_type>) {
                data.set("type", nd_type_to_json(r.element_type));
                data.set("coords", coords_to_json(r.coords));
            } else if constexpr (std::is_same_v<R, binary_mask_type> || std::is_same_v<R, segment_mask_type>) {
                data.set("type", nd_type_to_json(r.element_type));
                data.set("sample_compression", name_of(r.sample_compression));
                data.set("chunk_compression", name_of(r.chunk_compression));
            } else if constexpr (std::is_same_v<R, link_type>) {
                // Here "type" holds a fixed string, not a document as in the sequence and nullable
                // branch; the linked type goes under "subtype".
                data.set("type", "link");
                data.set("subtype", type_to_json(*r.subtype));
            } else if constexpr (std::is_same_v<R, polygon_type> || std::is_same_v<R, class_label_type>) {
                data.set("type", nd_type_to_json(r.element_type));
            } else if constexpr (std::is_same_v<R, point_type>) {
                data.set("type", impl::write_dtype_value(r.dtype));
                data.set("dimensions", icm::json(r.dimensions));
            } else if constexpr (std::is_same_v<R, video_type>) {
                data.set("sample_compression", name_of(r.sample_compression));
            } else if constexpr (std::is_same_v<R, medical_type>) {
                data.set("compression", impl::write_compression_value(r.compression));
            } else if constexpr (std::is_same_v<R, audio_type>) {
                data.set("type", nd_type_to_json(r.element_type));
                data.set("sample_compression", name_of(r.sample_compression));
            } else if constexpr (std::is_same_v<R, struct_type>) {
                // A missing field list and an empty one both leave the data object empty, so the
                // two cannot be told apart in the document.
                if (r.fields) {
                    for (const auto& [name, field_type] : *r.fields) {
                        data.set(name, type_to_json(field_type));
                    }
                }
            } else {
                // A record added to the variant without a branch of its own fails to compile here
                // instead of being written as a serial.
                static_assert(std::is_same_v<R, serial_type>);
                data.set("dt", nd::dtype_name(r.dtype));
            }
            return data;
        },
        t.value());
}

} // namespace

icm::json type_to_json(const type& t)
{
    icm::json data = data_to_json(t);
    icm::json document = icm::json::object();
    // "k" is set before "d", the same order in which append_type_json writes them.
    document.set("k", kind_name(t.kind()));
    document.set("d", std::move(data));
    return document;
}

} // namespace morvenic_core
