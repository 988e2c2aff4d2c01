#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "icm/vector.hpp"
#include "morvenic/container/data_stamp.hpp"
#include "morvlog/operations/run_set.hpp"

namespace morvenic::impl {

// A set of 64-bit row ids kept as disjoint, non-adjacent (first, count)
// ranges plus their total.
using row_id_range_set = row_id_set;

// The rows of one segment in a container: the live offsets as disjoint,
// non-adjacent intervals (start -> length), their count, the position of the
// first live row and the segment number.
struct row_id_run {
    std::map<std::uint32_t, std::uint32_t> intervals;
    std::uint32_t count = 0;
    std::uint64_t first_position = 0;
    std::uint32_t segment = 0;

    // The end of the last interval; 0 without intervals.
    [[nodiscard]] std::uint32_t end_offset() const noexcept;
    [[nodiscard]] bool contains(std::uint32_t offset) const noexcept;
};

// Maps a branch's row ids (segment << 32 | offset) to row positions and
// back. Runs lie in row-position order; every run but the one of the
// current segment is named in the segment registry.
class row_id_index {
public:
    // No segment; never drawn.
    static constexpr std::uint32_t no_segment = 0;
    // The provisional rows of the write-ahead-log read overlay; never drawn.
    static constexpr std::uint32_t overlay_segment = 0xFFFFFFFFu;

    [[nodiscard]] static constexpr std::uint32_t segment_of(std::uint64_t row_id) noexcept
    {
        return static_cast<std::uint32_t>(row_id >> 32);
    }
    [[nodiscard]] static constexpr std::uint32_t offset_of(std::uint64_t row_id) noexcept
    {
        return static_cast<std::uint32_t>(row_id);
    }
    [[nodiscard]] static constexpr std::uint64_t make_row_id(std::uint32_t segment, std::uint32_t offset) noexcept
    {
        return (static_cast<std::uint64_t>(segment) << 32) | offset;
    }

    // The number of row positions.
    [[nodiscard]] std::uint64_t size() const noexcept;
    // Renewed by every change of the rows (and by a copy).
    [[nodiscard]] std::uint64_t change_stamp() const noexcept { return stamp_.value(); }
    // Renewed by every change of the rows but the addition of a run after
    // the last one (`add_run`), and by a copy: while it stays, the runs that
    // were there when it was read are there still, unchanged, and in front.
    [[nodiscard]] std::uint64_t append_stamp() const noexcept { return append_stamp_.value(); }
    [[nodiscard]] std::uint32_t current_segment() const noexcept { return current_segment_; }
    [[nodiscard]] const icm::vector<row_id_run>& runs() const noexcept { return runs_; }
    [[nodiscard]] const std::map<std::uint32_t, std::uint64_t>& segment_registry() const noexcept { return registry_; }

    // The run of the row id's segment: the last run for the current
    // segment, else the registry's; null when the segment has none.
    [[nodiscard]] const row_id_run* lower_bound(std::uint64_t row_id) const noexcept;
    [[nodiscard]] row_id_run* lower_bound(std::uint64_t row_id) noexcept;
    // Whether the segment is the current one or registered.
    [[nodiscard]] bool has_segment(std::uint32_t segment) const noexcept;
    // Whether the row id is live.
    [[nodiscard]] bool contains(std::uint64_t row_id) const noexcept;
    // The row's position; for an offset that is not live the position of
    // the next live row of the run. The segment must have a run.
    [[nodiscard]] std::uint64_t position_of(std::uint64_t row_id) const;
    // The row id at a position below size(); std::out_of_range otherwise.
    [[nodiscard]] std::uint64_t row_id_at(std::uint64_t position) const;

    // Inserts the offsets [begin, end) into the run, merging touching
    // intervals; the positions of later runs move up by the new offsets.
    void insert_range(row_id_run& run, std::uint32_t begin, std::uint32_t end);
    // Appends a run of [0, count) for a committed segment and registers it.
    void add_run(std::uint32_t segment, std::uint32_t count);
    // Appends a run with the given live intervals and registers it.
    void add_run(std::uint32_t segment, std::map<std::uint32_t, std::uint32_t> intervals, std::uint32_t count);
    // Drops the last run and its registry entry (and the current segment
    // when the run was its own).
    void remove_last_run();
    // Draws a segment number in 1..4294967294, makes it current and appends
    // an empty run for it. Returns the number.
    std::uint32_t open_segment();
    // The same, drawing again while `also_taken` holds the number too: a
    // container whose rows will replace rows of `also_taken` must not reuse
    // a segment that the rows kept there still carry.
    std::uint32_t open_segment(const row_id_index& also_taken);
    // Adds n offsets to the last run from the end of its last interval.
    void append(std::uint64_t n);
    // Registers the current segment and sets it to none.
    void close_segment();
    // Makes the last run's segment current again (a commit that closed it
    // failed); the index must have no current segment.
    void reopen_segment(std::uint32_t segment);
    // Removes one live row; later runs move down by one. Ids that are not
    // live change nothing.
    void erase(std::uint64_t row_id);
    // Erases every id of the set, last range first, each from its last id.
    void erase(const row_id_range_set& ids);
    // Removes the highest offset of the last run (a pending row that leaves
    // no trace).
    void pop_last_offset();
    // No runs, empty registry, no current segment.
    void clear() noexcept;

private:
    [[nodiscard]] std::size_t index_of(const row_id_run& run) const noexcept;
    // Moves the first positions of the runs after `run_index` by `delta`
    // (modulo 2^64, so a negated count moves them down).
    void shift_later_runs(std::size_t run_index, std::uint64_t delta) noexcept;
    // Removes the live offsets [first, last] of the run and moves later runs
    // down; returns how many were live.
    std::uint64_t erase_offsets(row_id_run& run, std::uint32_t first, std::uint32_t last);
    // Renews both stamps: every change but `add_run` calls it.
    void renew_stamps() noexcept
    {
        stamp_.renew();
        append_stamp_.renew();
    }

    icm::vector<row_id_run> runs_;
    std::map<std::uint32_t, std::uint64_t> registry_;
    std::uint32_t current_segment_ = no_segment;
    data_stamp stamp_;
    data_stamp append_stamp_;
};

} // namespace morvenic::impl
