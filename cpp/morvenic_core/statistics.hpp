#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"

namespace morvenic_core {

// One of the most common values of a column with its number of occurrences.
struct most_common_value {
    using value_type = std::variant<std::int64_t, std::uint64_t, double, std::string, bool>;

    value_type value = std::int64_t{0};
    std::uint64_t count = 0;

    friend bool operator==(const most_common_value&, const most_common_value&) = default;
};

// The statistics of the values one data file holds. A new record is empty.
struct column_statistics {
    std::uint64_t null_count = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t row_count = 0;
    // HyperLogLog registers, one byte each.
    std::string hll_sketch;
    std::optional<double> min_value;
    std::optional<double> max_value;
    std::optional<double> sum_value;
    std::vector<most_common_value> most_common_vals;

    friend bool operator==(const column_statistics&, const column_statistics&) = default;
};

// The JSON object of a record, with the short keys.
icm::json column_statistics_to_json(const column_statistics& statistics);

// Reads a record from its JSON object (short keys preferred over long ones).
// Counts of the wrong JSON type or negative throw simdjson::simdjson_error.
column_statistics column_statistics_from_json(const icm::const_simd_json& element);

} // namespace morvenic_core
