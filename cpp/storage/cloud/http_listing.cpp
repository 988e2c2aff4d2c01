/*
 * Turns the JSON bodies of HTTP listings into sorted entries or directory names. Both parsers
 * first require a JSON array, then skip elements that lack the needed members, but a member of the
 * wrong type or an unusable time fails the whole listing. The `path` passed through the helpers is
 * the listed location and serves only to name it in errors. Times go through
 * parse_http_listing_time, which yields nanoseconds since the epoch.
 */
#include "storage/cloud/http_listing.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <limits>

#include "icm/json_wrapper/json.hpp"
#include "storage/dispatch/exceptions.hpp"

namespace storage {

namespace {

// Marked noreturn so that a function such as size_member can end on this call without a return
// value.
[[noreturn]] void bad_listing(const std::string& path, const std::string& reason)
{
    throw reader_error(path, 500, reason);
}

icm::json parse_array(std::string_view body, const std::string& path)
{
    icm::json document;
    try {
        document = icm::json::parse(body);
    } catch (const std::exception& e) {
        bad_listing(path, std::string("the listing is not valid JSON: ") + e.what());
    }
    if (!document.is_array()) {
        bad_listing(path, "the listing is not a JSON array");
    }
    return document;
}

std::string string_member(const icm::json_cref& entry, std::string_view key, const std::string& path)
{
    // Presence is not checked here; the callers test `contains` first, so a failure means a wrong
    // type and not a missing member.
    const auto value = entry[key];
    if (!value.is_string()) {
        bad_listing(path, "\"" + std::string(key) + "\" of a listed entry is not a string");
    }
    return std::string(value.get_string());
}

std::uint64_t size_member(const icm::json_cref& entry, const std::string& path)
{
    const auto value = entry["size"];
    // Signed and unsigned integers are both accepted, because a parser may hold a small positive
    // number as either; a negative one falls through to the error.
    if (value.is_uint64() || (value.is_int64() && value.get_int64() >= 0)) {
        return value.get_uint64();
    }
    bad_listing(path, "\"size\" of a listed entry is not an integer of at least 0");
}

bool all_digits(std::string_view text)
{
    // Empty text is refused, since all_of alone would accept it. The cast matters because isdigit
    // is undefined for negative char values.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Seconds east of UTC of a designator "+hh:mm", "-hh:mm", "+hhmm" or "-hh";
// empty when `zone` is none of these.
std::optional<long> zone_offset(std::string_view zone)
{
    if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) {
        return std::nullopt;
    }
    const int sign = zone[0] == '-' ? -1 : 1;
    std::string_view hours = zone.substr(1, 2);
    // The length check above makes this valid: for "-08" it gives an empty view, which is read as
    // zero minutes.
    std::string_view minutes = zone.substr(3);
    if (!minutes.empty() && minutes.front() == ':') {
        minutes.remove_prefix(1);
    }
    if (!all_digits(hours) || (!minutes.empty() && (minutes.size() != 2 || !all_digits(minutes)))) {
        return std::nullopt;
    }
    const long h = (hours[0] - '0') * 10 + (hours[1] - '0');
    const long m = minutes.empty() ? 0 : (minutes[0] - '0') * 10 + (minutes[1] - '0');
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-08" gives -28800.
    return sign * (h * 3600 + m * 60);
}

} // namespace

std::int64_t parse_http_listing_time(std::string_view text, const std::string& path)
{
    // strptime reads a terminated string.
    const std::string copy(text);
    std::tm fields{};
    fields.tm_isdst = 0;
    const char* rest = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
    if (rest == nullptr) {
        bad_listing(path, "\"lastModified\" of a listed entry is not a time of the form YYYY-MM-DDTHH:MM:SS");
    }
    std::string_view zone(rest);
    // Fractional digits are skipped, not rounded: "12:00:00.9Z" is stored as 12:00:00. They must
    // go before the zone is compared.
    if (!zone.empty() && zone.front() == '.') {
        zone.remove_prefix(1);
        while (!zone.empty() && std::isdigit(static_cast<unsigned char>(zone.front()))) {
            zone.remove_prefix(1);
        }
    }
    std::time_t seconds = 0;
    if (zone == "Z" || zone == "z") {
        seconds = ::timegm(&fields);
    } else if (const auto offset = zone_offset(zone)) {
        // The offset is subtracted because zones east of UTC are ahead:
        // "1970-01-02T00:00:00+01:00" is 86400 - 3600 = 82800 seconds.
        seconds = ::timegm(&fields) - *offset;
    } else {
        // A time without a designator is read in the local zone of this process, as standard time
        // since tm_isdst is 0.
        seconds = std::mktime(&fields);
    }
    // Nanoseconds since the epoch in 64 bits reach from 1677 to 2262.
    constexpr std::int64_t ns_per_second = 1'000'000'000;
    // The quotient is 9223372036, so a value that passes the check can be multiplied below without
    // overflow.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / ns_per_second;
    if (seconds > limit || seconds < -limit) {
        bad_listing(path, "\"lastModified\" of a listed entry is out of the range of times that can be stored");
    }
    return static_cast<std::int64_t>(seconds) * ns_per_second;
}

meta_list parse_http_listing(std::string_view body, const std::string& path)
{
    const auto document = parse_array(body, path);
    meta_list entries;
    entries.reserve(document.size());
    for (std::size_t i = 0; i < document.size(); ++i) {
        const auto entry = document.at(i);
        // All four members are required; an element without one is left out silently, so the
        // result can be shorter than the array.
        if (!entry.is_object() || !entry.contains("path") || !entry.contains("size") ||
            !entry.contains("lastModified") || !entry.contains("etag")) {
            continue;
        }
        resource_meta meta;
        meta.path = string_member(entry, "path", path);
        meta.size = size_member(entry, path);
        // The cast adapts to the system clock's own tick, which is coarser than a nanosecond on
        // some platforms.
        meta.last_modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(parse_http_listing_time(string_member(entry, "lastModified", path), path))));
        meta.etag = string_member(entry, "etag", path);
        entries.push_back(std::move(meta));
    }
    // Sorted by byte order of the path. Duplicates are kept, in no particular order among
    // themselves.
    std::sort(entries.begin(), entries.end(),
              [](const resource_meta& a, const resource_meta& b) { return a.path < b.path; });
    return entries;
}

dir_list parse_http_dir_listing(std::string_view body, const std::string& path)
{
    const auto document = parse_array(body, path);
    dir_list names;
    for (std::size_t i = 0; i < document.size(); ++i) {
        const auto entry = document.at(i);
        if (!entry.is_object() || !entry.contains("name")) {
            continue;
        }
        auto name = string_member(entry, "name", path);
        // A trailing slash marks a directory: "a/" is returned as "a", while "a.txt" is skipped.
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace storage
