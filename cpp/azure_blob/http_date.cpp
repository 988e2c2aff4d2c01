/*
 * Converts between clock times and the 29-character date of HTTP headers. Formatting goes through
 * UTC calendar fields. Parsing reads every field at its fixed position, checks ranges and
 * calendar, and only then builds the time, so a failed check yields an empty result.
 */
#include "azure_blob/http_date.hpp"

#include <array>
#include <cstdint>
#include <ctime>

namespace azure_blob {

namespace {

constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs exactly the given count of digits, so signs and blanks are refused. out is written only on
// success, and with at most four digits here the value cannot overflow.
bool read_number(std::string_view text, std::size_t at, std::size_t digits, int& out)
{
    if (at + digits > text.size()) {
        return false;
    }
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

} // namespace

std::string format_http_date(std::chrono::system_clock::time_point t)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    const auto n = std::strftime(text, sizeof text, "%d %b %Y %H:%M:%S GMT", &parts);
    // tm_wday counts from Sunday as 0, which is the order of day_names.
    return std::string(day_names[static_cast<std::size_t>(parts.tm_wday)]) + ", " + std::string(text, n);
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT": exactly 29 characters.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!read_number(text, 5, 2, day) || !read_number(text, 12, 4, year) || !read_number(text, 17, 2, hour) ||
        !read_number(text, 20, 2, minute) || !read_number(text, 23, 2, second)) {
        return std::nullopt;
    }
    // Stays -1 when no name matches; the comparison is case-sensitive, so "nov" is refused.
    int month = -1;
    for (std::size_t i = 0; i < month_names.size(); ++i) {
        if (text.substr(8, 3) == month_names[i]) {
            month = static_cast<int>(i) + 1;
        }
    }
    // Second 60 is let through for leap seconds: 23:59:60 becomes 00:00:00 of the next day.
    if (month < 0 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the month does not have, such as 30 Feb, which two valid digits alone would let
    // pass.
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

} // namespace azure_blob
