#pragma once

// Which index a column gets for a kind named from Python: the kind's
// category follows the column's type.

#include <string_view>

#include "morvenic_core/index_type.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "morvenic_core/types/type.hpp"

namespace morvenic_api_py::views {

// unique: the unique category whatever the type. Otherwise a dictionary
// column gives the JSON category, an embedding column the embedding category
// (clustered unless the kind is clustered or clustered_quantized), a text
// column the text category; on other columns pooled_quantized needs a
// generic float32 or float16 array of two dimensions (std::runtime_error
// "pooled_quantized index requires array type", "... requires float32 or
// float16 dtype", "... requires 2D array", tested in that order) and gives
// the embeddings-matrix category; any other kind the numeric category.
morvenic_core::index_type resolve_index_category(morvenic_core::morvenic_index_type::type kind,
                                                 const morvenic_core::type& column_type);

// The same for a kind name, read case-insensitively ("inverted" and
// "inverted_index", "bm25", "exact_text", "pooled_quantized", "clustered",
// "clustered_quantized", "unique"; anything else is kind none).
morvenic_core::index_type index_type_from_name(std::string_view name, const morvenic_core::type& column_type);

} // namespace morvenic_api_py::views
