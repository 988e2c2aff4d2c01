/*
 * Compares header names byte by byte with A-Z folded to lower case, independent of the locale.
 */
#include "http/header_map.hpp"

#include <algorithm>

namespace http {

namespace {

constexpr char lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool header_name_less::operator()(std::string_view a, std::string_view b) const noexcept
{
    // A prefix sorts first: "Accept" comes before "accept-encoding".
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

} // namespace http
