#pragma once

#include <cstdint>
#include <optional>

#include "morvenic_api_py/types/type_arguments.hpp"

namespace morvenic_api_py {

// The embedding column type of the `Embedding` function and the schema
// templates: size 0 when absent, the dtype of a DataType (object for a
// struct) or a leniently read dtype name, and the index kind clustered when
// absent. Sizes and dtypes are not checked further.
morvenic_core::type make_embedding_type(std::optional<std::int32_t> size, const types::dtype_argument& dtype,
                                        std::optional<types::index_kind> index);

} // namespace morvenic_api_py
