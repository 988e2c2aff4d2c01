/*
 * Turns a column_statistics record into a JSON object and back. Writing uses the short keys and
 * leaves out an empty sketch, absent or non-finite numbers and an empty list of common values;
 * reading turns a missing key back into the field's default, so these omissions need no marker.
 * Reading looks up each field through one helper that also knows the long key, then converts it
 * strictly for counts, which throw on a wrong type, or leniently for bounds and the sum, which
 * become absent. The functions share no state.
 */
#include "morvenic_core/statistics.hpp"

#include <cmath>
#include <type_traits>

#include "base/base64.hpp"

namespace morvenic_core {

namespace {

// The member under the short key when present, else under the long one.
std::optional<icm::const_simd_json> member(const icm::const_simd_json& object, std::string_view short_key,
                                           std::string_view long_key)
{
    // Presence alone decides: a short key holding null still hides the long one, so {"mn": null,
    // "minValue": 3} gives no minimum.
    if (auto value = object.find(short_key)) {
        return value;
    }
    return object.find(long_key);
}

// A number as double; other JSON types give nothing.
std::optional<double> optional_number(const std::optional<icm::const_simd_json>& value)
{
    if (!value) {
        return std::nullopt;
    }
    switch (value->kind()) {
    case icm::const_simd_json::kind_type::floating: return value->get_double();
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    case icm::const_simd_json::kind_type::int64: return static_cast<double>(value->get_int64());
    case icm::const_simd_json::kind_type::uint64: return static_cast<double>(value->get_uint64());
    default: return std::nullopt;
    }
}

// The JSON kind picks the variant's alternative, and comparing entries compares the alternative
// too: a signed 5 and an unsigned 5 are unequal.
most_common_value::value_type entry_value(const icm::const_simd_json& value)
{
    switch (value.kind()) {
    case icm::const_simd_json::kind_type::string: return value.as_string();
    case icm::const_simd_json::kind_type::boolean: return value.get_bool();
    case icm::const_simd_json::kind_type::int64: return value.get_int64();
    case icm::const_simd_json::kind_type::uint64: return value.get_uint64();
    case icm::const_simd_json::kind_type::floating: return value.get_double();
    // Null, arrays and objects become 0, and the entry keeps its count.
    default: return std::int64_t{0};
    }
}

// An element that is no object still yields an entry, value 0 with count 0, so the list read keeps
// its length.
most_common_value read_entry(const icm::const_simd_json& element)
{
    most_common_value entry;
    if (!element.is_object()) {
        return entry;
    }
    if (auto value = element.find("v")) {
        entry.value = entry_value(*value);
    }
    if (auto count = element.find("c")) {
        // Unlike the value, a count of the wrong type or below zero throws, which ends the reading
        // of the whole record.
        entry.count = count->get_uint64();
    }
    return entry;
}

bool is_finite(const std::optional<double>& value)
{
    return value && std::isfinite(*value);
}

icm::json entry_to_json(const most_common_value& entry)
{
    icm::json value = std::visit(
        [](const auto& v) -> icm::json {
            using V = std::decay_t<decltype(v)>;
            // The fixed-width types are long on some platforms and long long on others; the casts
            // name one type for both.
            if constexpr (std::is_same_v<V, std::int64_t>) {
                return icm::json(static_cast<long long>(v));
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                return icm::json(static_cast<unsigned long long>(v));
            } else {
                return icm::json(v);
            }
        },
        entry.value);
    return icm::json::object({{"v", std::move(value)}, {"c", icm::json(static_cast<unsigned long long>(entry.count))}});
}

} // namespace

icm::json column_statistics_to_json(const column_statistics& statistics)
{
    icm::json object = icm::json::object();
    object.set("nc", icm::json(static_cast<unsigned long long>(statistics.null_count)));
    object.set("tb", icm::json(static_cast<unsigned long long>(statistics.total_bytes)));
    object.set("rc", icm::json(static_cast<unsigned long long>(statistics.row_count)));
    if (!statistics.hll_sketch.empty()) {
        // Register bytes can take values that are not valid UTF-8, so they travel as base64 text.
        object.set("hll", icm::json(base::base64_encode(std::string_view(statistics.hll_sketch))));
    }
    // JSON has no infinities or NaN: a bound, sum or common value that is
    // not finite is left out rather than written as text no reader accepts.
    if (is_finite(statistics.min_value)) {
        object.set("mn", icm::json(*statistics.min_value));
    }
    if (is_finite(statistics.max_value)) {
        object.set("mx", icm::json(*statistics.max_value));
    }
    if (is_finite(statistics.sum_value)) {
        object.set("sm", icm::json(*statistics.sum_value));
    }
    icm::json entries = icm::json::array();
    // Set only once an entry is written: a list of nothing but NaN leaves out "mcv", just as an
    // empty list does.
    bool any_entry = false;
    for (const auto& entry : statistics.most_common_vals) {
        if (const auto* number = std::get_if<double>(&entry.value); number != nullptr && !std::isfinite(*number)) {
            continue;
        }
        entries.push_back(entry_to_json(entry));
        any_entry = true;
    }
    if (any_entry) {
        object.set("mcv", std::move(entries));
    }
    return object;
}

column_statistics column_statistics_from_json(const icm::const_simd_json& element)
{
    column_statistics statistics;
    if (auto value = member(element, "nc", "nullCount")) {
        statistics.null_count = value->get_uint64();
    }
    if (auto value = member(element, "tb", "totalBytes")) {
        statistics.total_bytes = value->get_uint64();
    }
    if (auto value = member(element, "rc", "rowCount")) {
        statistics.row_count = value->get_uint64();
    }
    if (auto value = member(element, "hll", "hllSketch")) {
        statistics.hll_sketch = base::base64_decode(value->get_string());
    }
    statistics.min_value = optional_number(member(element, "mn", "minValue"));
    statistics.max_value = optional_number(member(element, "mx", "maxValue"));
    statistics.sum_value = optional_number(member(element, "sm", "sumValue"));
    // A value that is no array is passed over, leaving the list empty; entries keep their order.
    if (auto value = member(element, "mcv", "mostCommonVals"); value && value->is_array()) {
        for (const auto& entry : value->elements()) {
            statistics.most_common_vals.push_back(read_entry(entry));
        }
    }
    return statistics;
}

} // namespace morvenic_core
