/*
 * Converts index kinds to and from text through one name table. A name's position in the table is
 * the kind's numeric code, so both directions depend on the table staying in enum order.
 */
#include "morvenic_core/types/morvenic_index_type.hpp"

#include <array>
#include <string>

namespace morvenic_core {

namespace {

constexpr std::array<std::string_view, 8> index_names = {
    "none", "inverted_index", "bm25", "exact_text", "pooled_quantized", "clustered", "clustered_quantized", "unique",
};

} // namespace

std::string_view morvenic_index_type::to_string(type t) noexcept
{
    const auto code = static_cast<std::size_t>(t);
    return code < index_names.size() ? index_names[code] : std::string_view("unknown");
}

morvenic_index_type::type morvenic_index_type::from_string(std::string_view text) noexcept
{
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // The short form is not in the table, so it is matched before the loop.
    if (lowered == "inverted") {
        return inverted_index;
    }
    // "none" maps to none like any unrecognised text.
    for (std::size_t code = 1; code < index_names.size(); ++code) {
        // For example, "BM25" is lowered to "bm25", matches at position 2 and becomes bm25.
        if (index_names[code] == lowered) {
            return static_cast<type>(code);
        }
    }
    return none;
}

} // namespace morvenic_core
