#pragma once

#include <string_view>

namespace azure_blob {

// The REST version every request and signature names.
inline constexpr std::string_view api_version = "2021-12-02";

} // namespace azure_blob
