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

// The plain-text report: "No integrity issues found." for an empty list;
// else a title, a summary line counting errors and warnings, then an ERRORS
// and a WARNINGS section (each only when it has issues) listing "  [code]
// message" per issue in list order, with an indented "Details: " line when
// the issue has details. Levels other than warning and error are left out.
std::string print_integrity_report(std::span<const integrity_issue> issues);

} // namespace morvenic::impl
