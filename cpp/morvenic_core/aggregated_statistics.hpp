#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvenic_core/statistics.hpp"

namespace morvenic_core {

// The planner statistics of a whole column, derived on request from the
// statistics records of its datafiles. A default record has only the column
// name set and `has_statistics` false.
struct aggregated_column_statistics {
    using value_type = most_common_value::value_type;

    double null_frac = 0.0;
    // Average bytes of a non-null value.
    std::int32_t avg_width = 0;
    // Positive: an estimated count; negative: minus a fraction of total_rows.
    double n_distinct = 0.0;
    std::optional<double> min_value;
    std::optional<double> max_value;
    std::uint64_t total_rows = 0;
    // True only when every datafile carried statistics and one was merged.
    bool has_statistics = false;
    std::string column_name;
    std::vector<value_type> most_common_vals;
    // The frequency of each entry of most_common_vals, in the same order.
    std::vector<double> most_common_freqs;

    friend bool operator==(const aggregated_column_statistics&, const aggregated_column_statistics&) = default;
};

// Bounds that hold every value a column returns: no value is below
// `min_value` or above `max_value`, and when `may_hold_null` is false no
// row is null (for floating columns, no row is NaN either).
struct column_value_bounds {
    double min_value = 0.0;
    double max_value = 0.0;
    bool may_hold_null = true;
};

} // namespace morvenic_core
