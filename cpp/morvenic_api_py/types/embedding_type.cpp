/*
 * Fills in the defaults of an embedding column in one place, so callers can pass an absent size or
 * index kind straight through.
 */
#include "morvenic_api_py/types/embedding_type.hpp"

namespace morvenic_api_py {

morvenic_core::type make_embedding_type(std::optional<std::int32_t> size, const types::dtype_argument& dtype,
                                        std::optional<types::index_kind> index)
{
    const nd::dtype element = types::lenient_dtype(dtype);
    return morvenic_core::type::make_embedding(size.value_or(0), element,
                                               index.value_or(morvenic_core::morvenic_index_type::clustered));
}

} // namespace morvenic_api_py
