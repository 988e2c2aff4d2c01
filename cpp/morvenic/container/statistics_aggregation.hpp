#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvenic_core/aggregated_statistics.hpp"
#include "morvenic_core/statistics.hpp"

namespace morvenic::impl {

// The running merge of datafile statistics records into one column's.
struct statistics_accumulator {
    std::uint64_t null_count = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t row_count = 0;
    std::string hll_sketch;
    std::optional<double> min_value;
    std::optional<double> max_value;
    std::vector<morvenic_core::most_common_value> most_common_vals;
};

// The number of registers of a usable HyperLogLog sketch.
inline constexpr std::size_t hll_registers = 128;
// Merged most-common-value lists keep this many entries.
inline constexpr std::size_t merged_most_common_limit = 10;

// The key under which equal most-common values merge: a one-letter prefix of
// the alternative and its text ("i-3", "u7", "d1.500000", "sabc", "btrue").
std::string most_common_key(const morvenic_core::most_common_value::value_type& value);

// Adds one datafile's record into the accumulator.
void merge_statistics(statistics_accumulator& into, const morvenic_core::column_statistics& record);

// The HyperLogLog estimate of a sketch; a sketch of another length than
// hll_registers counts as all registers zero.
double hll_estimate(const std::string& sketch);

// The column statistics of everything merged, under the column's name;
// `has_statistics` is left to the caller.
morvenic_core::aggregated_column_statistics derive_statistics(const statistics_accumulator& merged,
                                                              std::string column_name);

} // namespace morvenic::impl
