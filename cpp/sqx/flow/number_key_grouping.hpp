#pragma once

// The groups of one integer key per row, formed in stretches of rows that
// workers can number side by side: each stretch numbers its own keys, one
// merge numbers the stretches' groups in first-occurrence order, and each
// stretch then writes its rows into their groups.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "icm/vector.hpp"

namespace sqx::impl {

// The groups of one integer key per row, as `apply_grouping` forms them for
// one GROUP BY expression over rows in row order: in the order of their
// first row, each listing its rows ascending. The keys are values of T
// stored in consecutive parts (a column's stored chunks, not necessarily
// aligned), row 0 first, and are compared as the order functor widens them:
// unsigned 64-bit keys as they are, every other integer as a 64-bit integer.
struct number_key_groups {
    icm::vector<long> rows;
    std::vector<std::int64_t> sizes;
    // The group of every row: what the folds of the result's items share
    // instead of working it out again from `rows`.
    std::vector<std::int32_t> group_of;
};

// The grouping of the keys of T stored in `parts` (whose bytes the caller
// keeps alive), split into stretches of consecutive rows. Call number(s)
// once for every stretch (from any threads, each stretch on one), then
// merge() once, then place(s) once for every stretch (again side by side),
// then take(). The calls of one phase touch disjoint state; the caller
// orders the phases (a completed parallel loop does).
template <typename T>
class number_key_grouping {
public:
    using key_type = std::conditional_t<std::is_same_v<T, std::uint64_t>, std::uint64_t, std::int64_t>;

    // At most `stretches` stretches (at least one), of about equal rows.
    number_key_grouping(std::span<const std::span<const std::uint8_t>> parts, std::size_t stretches);

    [[nodiscard]] std::size_t stretch_count() const noexcept { return stretches_.size(); }

    // Numbers stretch s's keys in their first-occurrence order within it.
    void number(std::size_t s);
    // Numbers every stretch's groups across all of them and works out where
    // each stretch's rows of each group go.
    void merge();
    // Writes stretch s's rows into their groups, with their merged group.
    void place(std::size_t s);
    // The groups, once every stretch is placed.
    number_key_groups take() noexcept { return std::move(out_); }

private:
    struct stretch {
        std::size_t begin = 0;
        std::size_t end = 0;
        // Per group of the stretch, in its numbering: its key, its rows in
        // the stretch, its merged group and where its next row goes.
        std::vector<key_type> keys;
        std::vector<std::int64_t> counts;
        std::vector<std::int32_t> merged;
        std::vector<long> cursors;
    };

    template <typename F>
    void for_each_segment(std::size_t begin, std::size_t end, F&& f) const;

    std::vector<std::span<const std::uint8_t>> parts_;
    // The first row of every part.
    std::vector<std::size_t> part_starts_;
    std::vector<stretch> stretches_;
    number_key_groups out_;
};

// The groups of the keys in one pass on the calling thread.
template <typename T>
number_key_groups group_number_keys(std::span<const std::span<const std::uint8_t>> parts);

} // namespace sqx::impl
