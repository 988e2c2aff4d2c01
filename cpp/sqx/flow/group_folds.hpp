#pragma once

// The reductions of a grouped SELECT item (AMIN, AMAX, SUM and AVG of one
// plain numeric column) for every group at once, in one pass over the
// column's values instead of one gathered array per group.
//
// Each group is folded exactly as nd::amin, nd::amax, nd::sum and nd::avg
// fold the group's gathered array: element after element in the group's row
// order, sums in the values' own type (an integer sum that does not fit it
// is left to the general path, which refuses it), means adding
// float64 and dividing by the count, minimum and maximum started by the
// first element and never replaced by a NaN. The results are bit for bit
// those of the general path.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nd/values/array.hpp"
#include "query_core/expr.hpp"

namespace sqx::impl {

// `length` is SHAPE(c)[0]: the number of rows of the group.
enum class group_fold : std::uint8_t { amin, amax, sum, avg, length };

// The fold an item names when it is AMIN, AMAX, SUM or AVG of one column
// reference, or SHAPE of one column reference indexed by 0; nullopt for
// every other expression.
std::optional<group_fold> group_fold_of(const query_core::expr& item);

// Every fold of every group: one row per group, amin, amax and sum of the
// values' dtype, avg float64, length int64 (the dtype of shapes).
struct group_fold_results {
    nd::array amin;
    nd::array amax;
    nd::array sum;
    nd::array avg;
    nd::array length;
    // The groups whose integer sum does not fit the dtype (their row of
    // `sum` holds no value); empty when every sum fits.
    std::vector<bool> sum_past_dtype;

    [[nodiscard]] const nd::array& of(group_fold f) const noexcept;
    // Whether the sums of groups [start, end) all fit the dtype.
    [[nodiscard]] bool sums_fit(std::int64_t start, std::int64_t end) const noexcept;
};

// The folds of the groups whose lengths are `lengths`, group g taking the
// next lengths[g] entries of `rows`; entry r reads element r - `first` of
// `block`. nullopt when `block` is not one element per row (a shape other
// than [rows]) of an integer, float32 or float64 dtype: the caller then
// takes the general path. Every entry of `rows` must lie in
// [first, first + block rows).
std::optional<group_fold_results> fold_groups(const nd::array& block, std::int64_t first, std::span<const long> rows,
                                              std::span<const std::int64_t> lengths);

// The group of every row in [first, first + span), -1 for a row in no group,
// group g taking the next lengths[g] entries of `rows`; empty when a group's
// rows do not ascend or a row is in two groups (a walk in row order would
// then not visit every group's rows in the group's order).
std::vector<std::int32_t> group_of_rows(std::int64_t first, std::int64_t span, std::span<const long> rows,
                                        std::span<const std::int64_t> lengths);

// The folds of the groups whose lengths are `lengths` over values that come
// in consecutive parts, part k holding source rows from starts[k] on: every
// row r in [first, first + group_of.size()) belongs to group
// group_of[r - first] (-1: to none), and one walk over the parts in row
// order visits every group's rows in the group's own order (they ascend).
// `first_rows[g]` is group g's first row, whose value starts its minimum and
// maximum (unused for an empty group). The parts must cover those rows.
// nullopt when a part is not one element per row of an integer, float32 or
// float64 dtype, or the parts differ in dtype: the caller then takes the
// general path.
std::optional<group_fold_results> fold_mapped_groups(std::span<const nd::array> parts,
                                                     std::span<const std::int64_t> starts, std::int64_t first,
                                                     std::span<const std::int32_t> group_of,
                                                     std::span<const std::int64_t> lengths,
                                                     std::span<const long> first_rows);

// The folds of integer groups whose every row holds the group's first value
// (a key column's own groups), with the parts and rows as for
// fold_mapped_groups: the same results, without walking the rows. nullopt
// for parts that are not contiguous integers of one dtype, one per row.
std::optional<group_fold_results> fold_constant_groups(std::span<const nd::array> parts,
                                                       std::span<const std::int64_t> starts,
                                                       std::span<const std::int64_t> lengths,
                                                       std::span<const long> first_rows);

} // namespace sqx::impl
