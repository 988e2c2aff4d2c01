#pragma once

#include <cstdint>
#include <string_view>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"

namespace morvenic_core {

// Which of the six alternatives an index descriptor is.
enum class index_category : std::uint8_t {
    text_index = 0,
    embedding_index = 1,
    embeddings_matrix_index = 2,
    json_index = 3,
    numeric_index = 4,
    unique_index = 5,
};

// The category's name in the JSON form ("text_index", ...); empty for codes
// outside 0..5.
std::string_view index_category_name(index_category category) noexcept;

// One index on a column: its kind and its category.
struct index_type {
    morvenic_index_type::type kind = morvenic_index_type::none;
    index_category category = index_category::text_index;

    friend bool operator==(const index_type&, const index_type&) = default;
};

// {"type": category name, "value": kind name}; the embeddings-matrix
// alternative always writes "pooled_quantized".
icm::json index_type_to_json(const index_type& index);

// Reads {"type", "value"}. An embedding, embeddings-matrix or unique
// descriptor whose value reads as none becomes clustered, pooled_quantized
// or unique; a "type" naming no category reads as a text index of the kind
// read.
// Missing members throw icm::exception "Key not found"; a value that is not
// a string throws the JSON type error.
index_type index_type_from_json(const icm::const_simd_json& value);

} // namespace morvenic_core
