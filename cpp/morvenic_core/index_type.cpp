/*
 * Converts index descriptors to and from their JSON form. Both directions rest on one table of
 * category names, and reading repairs a missing kind according to the category.
 */
#include "morvenic_core/index_type.hpp"

#include <array>

namespace morvenic_core {

namespace {

// The position of a name is its category's code: writing indexes the table by code and reading
// casts the position back. The order must therefore match the enum, or stored descriptors would
// change category.
constexpr std::array<std::string_view, 6> category_names{
    "text_index", "embedding_index", "embeddings_matrix_index", "json_index", "numeric_index", "unique_index",
};

} // namespace

std::string_view index_category_name(index_category category) noexcept
{
    const auto code = static_cast<std::size_t>(category);
    return code < category_names.size() ? category_names[code] : std::string_view{};
}

icm::json index_type_to_json(const index_type& index)
{
    // The kind held by an embeddings-matrix index is ignored here, so one of kind none reads back
    // as pooled_quantized.
    const std::string_view value = index.category == index_category::embeddings_matrix_index
                                       ? morvenic_index_type::to_string(morvenic_index_type::pooled_quantized)
                                       : morvenic_index_type::to_string(index.kind);
    return icm::json::object({{"type", index_category_name(index.category)}, {"value", value}});
}

index_type index_type_from_json(const icm::const_simd_json& value)
{
    const std::string_view category_text = value.at("type").get_string();
    const morvenic_index_type::type kind = morvenic_index_type::from_string(value.at("value").get_string());

    // This starting value is what remains when the loop finds no matching name.
    index_category category = index_category::text_index;
    for (std::size_t i = 0; i < category_names.size(); ++i) {
        if (category_names[i] == category_text) {
            category = static_cast<index_category>(i);
            break;
        }
    }

    // The alternatives that only ever hold one kind (or a default one) fill
    // it in when the stored value names none.
    morvenic_index_type::type fallback = morvenic_index_type::none;
    // For example, a kind of none becomes unique under "unique_index" but stays none under
    // "json_index".
    switch (category) {
    case index_category::embedding_index: fallback = morvenic_index_type::clustered; break;
    case index_category::embeddings_matrix_index: fallback = morvenic_index_type::pooled_quantized; break;
    case index_category::unique_index: fallback = morvenic_index_type::unique; break;
    default: break;
    }
    return index_type{kind == morvenic_index_type::none ? fallback : kind, category};
}

} // namespace morvenic_core
