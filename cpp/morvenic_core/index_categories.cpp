/*
 * Builds index descriptions with a default kind where the caller gives none, and picks the text
 * that names an index.
 */
#include "morvenic_core/index_categories.hpp"

namespace morvenic_core {

embedding_index_type embedding_index_type::from_kind(morvenic_index_type::type kind) noexcept
{
    return {kind == morvenic_index_type::none ? morvenic_index_type::clustered : kind};
}

embedding_index_type embedding_index_type::from_quantization(quantization_type quantization) noexcept
{
    return {quantization == binary ? morvenic_index_type::clustered_quantized : morvenic_index_type::clustered};
}

unique_index_type make_unique_index(morvenic_index_type::type kind) noexcept
{
    return {kind == morvenic_index_type::none ? morvenic_index_type::unique : kind};
}

std::string_view index_type_text(const index_type& index) noexcept
{
    // The category is tested before the kind, so an embeddings-matrix index gets this fixed text
    // even when its kind is none.
    if (index.category == index_category::embeddings_matrix_index) {
        return "EmbeddingsMatrixIndexType";
    }
    return morvenic_index_type::to_string(index.kind);
}

} // namespace morvenic_core
