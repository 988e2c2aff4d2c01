#include "azure_identity/environment.hpp"

#include <cstdlib>

namespace azure_identity {

std::optional<std::string> environment_value(std::string_view name)
{
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> non_empty_environment_value(std::string_view name)
{
    auto value = environment_value(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

} // namespace azure_identity
