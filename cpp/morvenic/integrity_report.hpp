#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace morvenic::impl {

// One finding made while a container was filled.
struct integrity_issue {
    static constexpr std::int32_t warning = 0;
    static constexpr std::int32_t error = 1;

    std::int32_t level = warning;
    std::string code;
    std::string message;
    std::string details;
};

// One line per issue: "[WARNING] code: message (details)".
std::string print_integrity_report(std::span<const integrity_issue> issues);

} // namespace morvenic::impl
