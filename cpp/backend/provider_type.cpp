#include "backend/provider_type.hpp"

#include <cstdlib>
#include <string>

namespace backend {

std::string_view provider_type_name(provider_type type) noexcept
{
    switch (type) {
    case provider_type::azure: return "azure";
    case provider_type::gcp: return "gcp";
    case provider_type::aws: return "aws";
    case provider_type::tallowmere: break;
    }
    return "tallowmere";
}

provider_type provider_type_from_text(std::string_view text) noexcept
{
    if (text.size() > 5) {
        return provider_type::tallowmere;
    }
    char lowered[5] = {};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view name(lowered, text.size());
    if (name == "azure") {
        return provider_type::azure;
    }
    if (name == "gcp") {
        return provider_type::gcp;
    }
    if (name == "aws") {
        return provider_type::aws;
    }
    return provider_type::tallowmere;
}

provider_type provider_type_from_env() noexcept
{
    const char* value = std::getenv("TALLOWMERE_AUTH_PROVIDER");
    return value == nullptr ? provider_type::tallowmere : provider_type_from_text(value);
}

} // namespace backend
