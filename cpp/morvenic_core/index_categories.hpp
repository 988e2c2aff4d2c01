#pragma once

#include <cstdint>

#include "morvenic_core/index_type.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"

// The index descriptions a user writes: one value class per index category,
// each holding one index kind. They only describe an index; building one is
// the index framework's work.
namespace morvenic_core {

struct text_index_tag {
    static constexpr index_category category = index_category::text_index;
};
struct json_index_tag {
    static constexpr index_category category = index_category::json_index;
};
struct numeric_index_tag {
    static constexpr index_category category = index_category::numeric_index;
};
struct unique_index_tag {
    static constexpr index_category category = index_category::unique_index;
};
struct embeddings_matrix_index_tag {
    static constexpr index_category category = index_category::embeddings_matrix_index;
};

// An index of the tag's category. The kind is stored as given, without a
// check against the category.
template <typename Tag>
struct basic_index_type {
    morvenic_index_type::type kind = morvenic_index_type::none;

    [[nodiscard]] index_type to_index_type() const noexcept { return {kind, Tag::category}; }

    friend bool operator==(const basic_index_type&, const basic_index_type&) = default;
};

using text_index_type = basic_index_type<text_index_tag>;
using json_index_type = basic_index_type<json_index_tag>;
using numeric_index_type = basic_index_type<numeric_index_tag>;
using unique_index_type = basic_index_type<unique_index_tag>;
using embeddings_matrix_index_type = basic_index_type<embeddings_matrix_index_tag>;

// An index of the embedding category: clustered unless asked otherwise.
struct embedding_index_type {
    enum quantization_type : std::uint32_t {
        binary = 1,
    };

    morvenic_index_type::type kind = morvenic_index_type::clustered;

    // The given kind, or clustered for none.
    static embedding_index_type from_kind(morvenic_index_type::type kind) noexcept;
    // clustered_quantized for binary quantization, clustered for any other.
    static embedding_index_type from_quantization(quantization_type quantization) noexcept;

    [[nodiscard]] index_type to_index_type() const noexcept { return {kind, index_category::embedding_index}; }
};

// The unique category with the given kind, or unique for none.
unique_index_type make_unique_index(morvenic_index_type::type kind) noexcept;

// The text of an index: "EmbeddingsMatrixIndexType" for the embeddings-matrix
// category, the kind's name for every other.
std::string_view index_type_text(const index_type& index) noexcept;

} // namespace morvenic_core
