#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "morvenic_core/types/records.hpp"
#include "morvenic_core/types/type_kind.hpp"
#include "nd/values/type.hpp"

namespace morvenic_core {

// The type of a column: one of twenty kinds, each with its own record. A
// plain immutable value: copies copy the record and share the inner types,
// subtypes and struct schemas.
class type {
public:
    using value_type =
        std::variant<generic_type, text_type, dict_type, embedding_type, sequence_type, image_type, bounding_box_type,
                     binary_mask_type, segment_mask_type, link_type, polygon_type, class_label_type, point_type,
                     video_type, medical_type, audio_type, mesh_type, struct_type, nullable_type, serial_type>;

    // A type of the record's kind, built as given without checks.
    template <typename Record>
        requires std::is_constructible_v<value_type, Record&&> && (!std::is_same_v<std::remove_cvref_t<Record>, type>)
    type(Record&& record) : value_(std::forward<Record>(record))
    {
    }

    // Checked factories.
    static type make_generic(nd::type element_type);
    static type make_text(std::uint8_t chunk_compression = compression::lz4,
                          morvenic_index_type::type index = morvenic_index_type::none);
    static type make_image(const nd::type& element_type, std::uint8_t sample_compression);
    static type make_binary_mask(std::uint8_t sample_compression, std::uint8_t chunk_compression);
    static type make_segment_mask(const nd::type& element_type, std::uint8_t sample_compression,
                                  std::uint8_t chunk_compression);
    static type make_medical(std::uint8_t code);
    static type make_audio(const nd::type& element_type, std::uint8_t sample_compression);
    static type make_video(std::uint8_t code);
    static type make_embedding(std::int64_t size, nd::dtype dtype, morvenic_index_type::type index);
    static type make_polygon();
    static type make_bounding_box(const nd::type& element_type, std::optional<bbox_coords> coords);
    static type make_sequence(const type& inner);
    static type make_sequence(type&& inner);
    static type make_link(type subtype);
    // A nullable of a nullable throws std::invalid_argument.
    static type make_nullable(type inner);
    static type make_serial(nd::dtype dtype);

    [[nodiscard]] const value_type& value() const noexcept { return value_; }
    // The kind; 255 for a type left without a kind.
    [[nodiscard]] type_kind kind() const noexcept { return static_cast<type_kind>(value_.index()); }
    [[nodiscard]] bool has_kind() const noexcept { return !value_.valueless_by_exception(); }

    template <typename Record>
    [[nodiscard]] const Record* get_if() const noexcept
    {
        return std::get_if<Record>(&value_);
    }

    // One sample as the user sees it.
    [[nodiscard]] nd::type element_type() const;
    // One sample in storage: a string for links, {is_null, value} for nullables.
    [[nodiscard]] nd::type stored_type() const;
    [[nodiscard]] icm::shape shape() const;
    // The text of the element type's scalar type.
    [[nodiscard]] std::string data_type_name() const;
    // The storage format the column is written with; refuses compressions
    // that the chunk layer cannot write.
    [[nodiscard]] storage_format storage() const;
    [[nodiscard]] std::optional<std::uint8_t> sample_compression() const;
    [[nodiscard]] std::optional<std::uint8_t> chunk_compression() const;
    [[nodiscard]] morvenic_core::htype htype() const;

    [[nodiscard]] bool is_sequence() const noexcept { return kind() == type_kind::sequence; }
    [[nodiscard]] bool is_nullable() const noexcept { return kind() == type_kind::nullable; }
    [[nodiscard]] bool is_serial() const noexcept { return kind() == type_kind::serial; }
    // These follow link subtypes.
    [[nodiscard]] bool is_image() const noexcept;
    [[nodiscard]] bool is_segment_mask() const noexcept;
    [[nodiscard]] bool is_video() const noexcept;
    // A link, or a sequence or nullable of a link at any depth.
    [[nodiscard]] bool is_link() const noexcept;
    // A column of single texts declared without Nullable (a text column, or
    // generic `str` values): it holds no missing value, so an empty text is
    // a value like any other.
    [[nodiscard]] bool holds_texts_without_missing() const noexcept;

    // A struct's (name, type) pairs in field order; empty for other kinds.
    [[nodiscard]] std::vector<std::pair<std::string, type>> fields_in_order() const;

    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const type& a, const type& b) noexcept;

private:
    value_type value_;
};

// "dict", "text" or a dtype name (case-insensitive) to a type.
type type_from_name(std::string_view name);

// Accepts null, lz4 and zstd; any other code throws invalid_text_compression.
void check_text_compression(std::uint8_t code);

// A dtype name to a scalar type; object and unknown results throw
// nd::invalid_type "Invalid type: '{}'".
nd::type parse_dtype_name(std::string_view name);

} // namespace morvenic_core
