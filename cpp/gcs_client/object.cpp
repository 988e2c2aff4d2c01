/*
 * Turns JSON answers into object_metadata and list_page values. parse_object() and
 * parse_list_page() both read a resource through object_of(), which relies on number_of() for
 * numbers and parse_rfc3339() for times. Exceptions from the JSON library are caught in the two
 * parse functions and become an INTERNAL status, so bad input reaches the caller as a value.
 */
#include "gcs_client/object.hpp"

#include <charconv>
#include <ctime>

#include "icm/json_wrapper/json.hpp"

namespace gcs_client {

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out)
{
    // Checked before any pointer is formed, so callers may pass a position past the end of the
    // text.
    if (at + count > text.size()) {
        return false;
    }
    const auto* first = text.data() + at;
    const auto* last = first + count;
    const auto r = std::from_chars(first, last, out);
    // The whole field must be used up: for "5-" with a count of 2 the parse stops at the "-" and
    // the field is refused.
    return r.ec == std::errc() && r.ptr == last;
}

// Numbers that the JSON API writes as decimal strings ("size",
// "generation"); plain JSON numbers are taken as well.
template <typename T>
bool number_of(const icm::json_cref& v, T& out)
{
    // Both "1024" and 1024 give 1024. Trailing characters, an empty string or a value too large
    // for T give false, as does a missing field.
    if (v.is_string()) {
        const auto s = v.get_string();
        const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
        return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
    }
    if (v.is_int64() || v.is_uint64()) {
        if constexpr (std::is_signed_v<T>) {
            // A value above the signed maximum, or a negative one for an unsigned T below, is
            // refused, because the cast would silently turn it into another number.
            if (v.is_uint64() && v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
                return false;
            }
            out = static_cast<T>(v.get_int64());
        } else {
            if (v.is_int64() && v.get_int64() < 0) {
                return false;
            }
            out = static_cast<T>(v.get_uint64());
        }
        return true;
    }
    return false;
}

// INTERNAL counts as transient in is_transient(), so a garbled answer is classed as worth asking
// for again.
status malformed(std::string_view what)
{
    return status{status_code::internal, "Malformed answer: " + std::string(what)};
}

std::optional<object_metadata> object_of(const icm::json_cref& j)
{
    if (!j.is_object() || !j["name"].is_string()) {
        return std::nullopt;
    }
    object_metadata m;
    m.name = std::string(j["name"].get_string());
    // Name, size and generation are required. The times and the custom metadata are optional: a
    // missing or unreadable time stays at the epoch, and metadata values that are not strings are
    // skipped.
    if (!number_of(j["size"], m.size) || !number_of(j["generation"], m.generation)) {
        return std::nullopt;
    }
    if (j["updated"].is_string()) {
        m.updated = parse_rfc3339(j["updated"].get_string()).value_or(std::chrono::system_clock::time_point{});
    }
    if (j["timeCreated"].is_string()) {
        m.time_created = parse_rfc3339(j["timeCreated"].get_string()).value_or(std::chrono::system_clock::time_point{});
    }
    const auto meta = j["metadata"];
    if (meta.is_object()) {
        for (const auto& key : meta.keys()) {
            if (meta[key].is_string()) {
                m.metadata.emplace(key, std::string(meta[key].get_string()));
            }
        }
    }
    return m;
}

} // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view t)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test must come before the fixed positions are indexed; 19 characters reach to the
    // end of the seconds.
    if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, hour) ||
        t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
        return std::nullopt;
    }
    // The clock counts signed 64-bit nanoseconds: years outside 1678 to
    // 2261 do not fit it.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1678 ||
        year > 2261) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        // The first digit is worth 100 million nanoseconds, so ".123" adds up to 123000000. After
        // nine digits the scale is 0, and further digits are consumed without effect.
        std::int64_t scale = 100000000;
        const auto first = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            nanos += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
    }
    int offset_seconds = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh = 0, om = 0;
        // The bounds test stands before the index, so a text cut off after the hours is refused
        // without reading past its end.
        if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(t, at + 4, 2, om)) {
            return std::nullopt;
        }
        // Local time is ahead of UTC when the sign is "+", so the offset is subtracted below:
        // 12:30:00+02:00 is 10:30:00 UTC.
        offset_seconds = (oh * 3600 + om * 60) * (t[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Refuses text left over after the zone.
    if (at != t.size()) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC; mktime would apply the machine's own time zone.
    const std::time_t seconds = timegm(&tm) - offset_seconds;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

status_or<object_metadata> parse_object(std::string_view json_text)
{
    try {
        const auto j = icm::json::parse(json_text);
        auto m = object_of(icm::json_cref(j.value()));
        if (!m) {
            return malformed("not an object resource");
        }
        return std::move(*m);
    } catch (const std::exception&) {
        return malformed("not JSON");
    }
}

status_or<list_page> parse_list_page(std::string_view json_text)
{
    try {
        const auto j = icm::json::parse(json_text);
        if (!j.is_object()) {
            return malformed("the listing is not a JSON object");
        }
        list_page page;
        const auto items = j["items"];
        // A page without items is valid, as a listing may match nothing or hold prefixes only.
        if (!items.is_null() && !items.is_array()) {
            return malformed("the listing's items are not an array");
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto m = object_of(items.at(i));
            if (!m) {
                // One bad item fails the whole page, so that an object is not silently left out of
                // the listing.
                return malformed("a listed item is not an object resource");
            }
            page.items.push_back(std::move(*m));
        }
        const auto prefixes = j["prefixes"];
        // Prefixes that are missing or not an array are skipped, but an array element that is not
        // a string fails the page.
        for (std::size_t i = 0; prefixes.is_array() && i < prefixes.size(); ++i) {
            if (!prefixes.at(i).is_string()) {
                return malformed("a listed prefix is not a string");
            }
            page.prefixes.emplace_back(prefixes.at(i).get_string());
        }
        // Without this field the token stays empty, which marks the last page.
        if (j["nextPageToken"].is_string()) {
            page.next_page_token = std::string(j["nextPageToken"].get_string());
        }
        return page;
    } catch (const std::exception&) {
        return malformed("the listing is not JSON");
    }
}

} // namespace gcs_client
