/*
 * Renders a column type as text for people to read. type::to_string visits the record and formats
 * it, calling itself for the inner types of sequences, nullables and links, while struct_text
 * lists struct fields one per line. The two call each other, so nested types are rendered to their
 * full depth. Some settings are left out, so different types can share one text.
 */
#include <fmt/format.h>

#include "morvenic_core/types/type.hpp"

// The text form of a column type.
namespace morvenic_core {

namespace {

// Writes "name: type" lines in the order of the fields. Nested lines are not indented: a dict
// field "a" and a struct field "b" with a polygon field "c" give "a: dict", "b:", "c: polygon" and
// then a blank line.
std::string struct_text(const type_fields& fields)
{
    // This text has no newline at its end, unlike that of a struct with fields, so a nested empty
    // struct is not followed by a blank line.
    if (fields.empty()) {
        return "Empty schema";
    }
    std::string text;
    for (const auto& [name, field_type] : fields) {
        if (const auto* nested = field_type.get_if<struct_type>()) {
            // The nested text ends with its own newline, so a blank line
            // follows the nested block.
            text += name;
            text += ":\n";
            text += nested->fields ? struct_text(*nested->fields) : std::string("Empty schema");
        } else {
            text += name;
            text += ": ";
            // Only a direct struct field gets the block form above. A struct inside a sequence
            // comes through here, and its lines end up between the brackets.
            text += field_type.to_string();
        }
        text += '\n';
    }
    return text;
}

} // namespace

std::string type::to_string() const
{
    return std::visit(
        [](const auto& r) -> std::string {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, generic_type>) {
                return nd::to_string(r.element_type);
            } else if constexpr (std::is_same_v<R, text_type>) {
                // Shows the compression but not the index, so two text types that differ only in
                // their index read the same.
                return fmt::format("text (compression={})", compression_name(r.chunk_compression));
            } else if constexpr (std::is_same_v<R, dict_type>) {
                return "dict";
            } else if constexpr (std::is_same_v<R, embedding_type>) {
                return fmt::format("embedding({}, {})", r.size, morvenic_index_type::to_string(r.index));
            } else if constexpr (std::is_same_v<R, sequence_type>) {
                // Wrappers nest from the outside in: a sequence of nullable dict gives
                // "sequence[nullable[dict]]". The inner pointer must not be null.
                return fmt::format("sequence[{}]", r.inner->to_string());
            } else if constexpr (std::is_same_v<R, image_type>) {
                return fmt::format("kind=image, dtype={}", nd::to_string(r.element_type));
            } else if constexpr (std::is_same_v<R, bounding_box_type>) {
                return fmt::format("kind=bbox, dtype={}", nd::to_string(r.element_type));
            } else if constexpr (std::is_same_v<R, binary_mask_type>) {
                return fmt::format("kind=bmask, dtype={}", nd::to_string(r.element_type));
            } else if constexpr (std::is_same_v<R, segment_mask_type>) {
                return fmt::format("kind=smask, dtype={}", nd::to_string(r.element_type));
            } else if constexpr (std::is_same_v<R, link_type>) {
                return fmt::format("kind=link subtype=[{}]", r.subtype->to_string());
            } else if constexpr (std::is_same_v<R, polygon_type>) {
                return "polygon";
            } else if constexpr (std::is_same_v<R, class_label_type>) {
                return fmt::format("kind=class_label, dtype={}", nd::to_string(r.element_type));
            } else if constexpr (std::is_same_v<R, point_type>) {
                return "point";
            } else if constexpr (std::is_same_v<R, video_type>) {
                return fmt::format("kind=video, dtype={}, compression={}", nd::to_string(r.element_type),
                                   compression_name(r.sample_compression));
            } else if constexpr (std::is_same_v<R, medical_type>) {
                return fmt::format("medical(compressione: {})", compression_name(r.compression));
            } else if constexpr (std::is_same_v<R, audio_type>) {
                return fmt::format("kind=audio, dtype={}", nd::to_string(r.element_type));
            } else if constexpr (std::is_same_v<R, mesh_type>) {
                return "mesh";
            } else if constexpr (std::is_same_v<R, struct_type>) {
                // A struct whose field list is missing reads the same as one whose list is empty.
                return r.fields ? struct_text(*r.fields) : std::string("Empty schema");
            } else if constexpr (std::is_same_v<R, nullable_type>) {
                return fmt::format("nullable[{}]", r.inner->to_string());
            } else {
                // Stops the build when a new record reaches this last branch without a text of its
                // own.
                static_assert(std::is_same_v<R, serial_type>);
                return fmt::format("serial[{}]", nd::dtype_name(r.dtype));
            }
        },
        value_);
}

} // namespace morvenic_core
