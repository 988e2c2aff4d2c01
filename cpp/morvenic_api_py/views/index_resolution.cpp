/*
 * Turns an index kind, given directly or by name, into the kind and category pair a column gets.
 * The tests run by precedence: the unique kind first, then the column's type, then the array
 * requirements of pooled_quantized, with the numeric category left for the rest. A kind can come
 * out changed only on embedding columns.
 */
#include "morvenic_api_py/views/index_resolution.hpp"

#include <stdexcept>
#include <string>

namespace morvenic_api_py::views {

namespace {

using kind_type = morvenic_core::morvenic_index_type::type;
using morvenic_core::index_category;

morvenic_core::index_type pooled_quantized_index(const morvenic_core::type& column_type)
{
    const auto* generic = column_type.get_if<morvenic_core::generic_type>();
    if (generic == nullptr) {
        throw std::runtime_error("pooled_quantized index is not supported for columns of type " +
                                 std::string(morvenic_core::kind_name(column_type.kind())));
    }
    const auto& element = generic->element_type;
    // A dynamic shape passes here whatever its size and is turned down by the dimension test
    // below. A fixed float32 shape of (128) also gets that far and fails there, while (16, 128) is
    // accepted.
    if (element.shape().empty() && !element.shape().is_dynamic()) {
        throw std::runtime_error("pooled_quantized index requires array type");
    }
    if (element.is_struct() || (element.dtype() != nd::dtype::float32 && element.dtype() != nd::dtype::float16)) {
        throw std::runtime_error("pooled_quantized index requires float32 or float16 dtype");
    }
    if (element.shape().is_dynamic() || element.shape().size() != 2) {
        throw std::runtime_error("pooled_quantized index requires 2D array");
    }
    return {kind_type::pooled_quantized, index_category::embeddings_matrix_index};
}

} // namespace

morvenic_core::index_type resolve_index_category(kind_type kind, const morvenic_core::type& column_type)
{
    // Tested before the column's type, so a unique index on a text column does not become a text
    // index.
    if (kind == kind_type::unique) {
        return {kind_type::unique, index_category::unique_index};
    }
    switch (column_type.kind()) {
    case morvenic_core::type_kind::dict: return {kind, index_category::json_index};
    case morvenic_core::type_kind::embedding: {
        // Other kinds are replaced rather than refused: pooled_quantized on an embedding column
        // becomes clustered, as does kind none.
        const bool kept = kind == kind_type::clustered || kind == kind_type::clustered_quantized;
        return {kept ? kind : kind_type::clustered, index_category::embedding_index};
    }
    case morvenic_core::type_kind::text: return {kind, index_category::text_index};
    default: break;
    }
    if (kind == kind_type::pooled_quantized) {
        return pooled_quantized_index(column_type);
    }
    return {kind, index_category::numeric_index};
}

morvenic_core::index_type index_type_from_name(std::string_view name, const morvenic_core::type& column_type)
{
    return resolve_index_category(morvenic_core::morvenic_index_type::from_string(name), column_type);
}

} // namespace morvenic_api_py::views
