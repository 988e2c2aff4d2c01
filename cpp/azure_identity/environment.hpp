#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace azure_identity {

// The variable's value when it is present (possibly empty).
std::optional<std::string> environment_value(std::string_view name);

// The value when present and not empty.
std::optional<std::string> non_empty_environment_value(std::string_view name);

} // namespace azure_identity
