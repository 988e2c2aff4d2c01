#pragma once

#include <cstdint>
#include <string_view>

namespace morvenic_core {

// The index kind of a column, with its text names.
struct morvenic_index_type {
    enum type : std::uint8_t {
        none = 0,
        inverted_index = 1,
        bm25 = 2,
        exact_text = 3,
        pooled_quantized = 4,
        clustered = 5,
        clustered_quantized = 6,
        unique = 7,
    };

    // The kind's name; "unknown" for any other value.
    static std::string_view to_string(type t) noexcept;
    // Lower-cases the text, then: "inverted" and "inverted_index" give
    // inverted_index, the other kind names give their kinds, anything else none.
    static type from_string(std::string_view text) noexcept;
};

} // namespace morvenic_core
