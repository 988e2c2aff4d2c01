#pragma once

#include <cstdint>
#include <string_view>

namespace backend {

// How platform requests authenticate.
enum class provider_type : std::uint8_t {
    tallowmere = 0, // the maker's own platform token
    azure = 1,
    gcp = 2,
    aws = 3,
};

// "tallowmere", "azure", "gcp" or "aws": the value of the header
// "X-Tallowmere-Provider-Type".
std::string_view provider_type_name(provider_type type) noexcept;

// "azure", "gcp" or "aws" after ASCII lower-casing; anything else (surrounding
// blanks included) is the maker's own provider.
provider_type provider_type_from_text(std::string_view text) noexcept;

// The provider named by TALLOWMERE_AUTH_PROVIDER, read at each call; unset
// means the maker's own provider.
provider_type provider_type_from_env() noexcept;

} // namespace backend
