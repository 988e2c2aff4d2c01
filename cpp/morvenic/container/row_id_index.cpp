/*
 * Maps row ids, each made of a segment number and an offset, to row positions and back. Each run
 * holds the live offsets of a segment as sorted intervals of start and length, and starts at the
 * position where the run before it ends, so a changed count moves the later runs. Lookups go
 * through `lower_bound`, which finds the open segment by `current_segment_` and the closed ones by
 * `registry_`, whose values are indexes into `runs_`. Appending goes through `insert_range` and
 * erasing through `erase_offsets`, which keep intervals, counts and positions in step.
 */
#include "morvenic/container/row_id_index.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/assert.hpp"
#include "base/random.hpp"
#include "morvenic/container/data_stamp.hpp"

namespace morvenic::impl {

namespace {

// Drawn numbers run from 1 to 4294967294, which leaves 0 and 4294967295 undrawn.
constexpr std::uint64_t first_drawn_segment = 1;
constexpr std::uint64_t last_drawn_segment = 4294967294u;
// Bounds the exclusive end of an interval, so the highest offset in use is 4294967294 and both
// ends and counts fit 32 bits.
constexpr std::uint64_t offset_limit = std::numeric_limits<std::uint32_t>::max();

// Removes the offsets [first, last] from the intervals; returns how many
// were live.
std::uint64_t remove_offsets(std::map<std::uint32_t, std::uint32_t>& intervals, std::uint32_t first, std::uint32_t last)
{
    // Finds the first interval to cut: the one after `first`, or the one before that if it reaches
    // past `first`. With {0: 10, 20: 5} and offsets 5 to 21, the walk starts at 0, removes 5 and
    // then 2 offsets, leaves {0: 5, 22: 3} and returns 7.
    auto it = intervals.upper_bound(first);
    if (it != intervals.begin()) {
        auto before = std::prev(it);
        if (static_cast<std::uint64_t>(before->first) + before->second > first) {
            it = before;
        }
    }
    std::uint64_t removed = 0;
    // Only the first interval met can stick out before the cut and only the last one beyond it, so
    // one remainder of each kind is enough. A cut inside a single interval leaves both.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> left;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> right;
    while (it != intervals.end() && it->first <= last) {
        const std::uint64_t start = it->first;
        const std::uint64_t end = start + it->second; // exclusive
        const std::uint64_t cut_first = std::max<std::uint64_t>(start, first);
        // Widened before adding one, since `last` may be the largest 32-bit value when a whole run
        // is erased.
        const std::uint64_t cut_end = std::min<std::uint64_t>(end, static_cast<std::uint64_t>(last) + 1);
        removed += cut_end - cut_first;
        if (start < cut_first) {
            left.emplace(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(cut_first - start));
        }
        if (cut_end < end) {
            right.emplace(static_cast<std::uint32_t>(cut_end), static_cast<std::uint32_t>(end - cut_end));
        }
        it = intervals.erase(it);
    }
    if (left) {
        intervals.emplace(left->first, left->second);
    }
    if (right) {
        intervals.emplace(right->first, right->second);
    }
    return removed;
}

// The checks below run where MORVENIC_CHECKS is on (the sanitizer and Debug
// builds) and compile to nothing elsewhere: they walk a few intervals or the
// runs a change moves anyway, never a whole run per row.

// The intervals around `offset` (the one at or before it, the one before
// that and the two after) are of positive length, end within the offsets a
// segment holds, and lie apart: a gap between each two, as a merge must
// leave them.
void check_intervals_near(const std::map<std::uint32_t, std::uint32_t>& intervals, std::uint32_t offset)
{
#if defined(MORVENIC_CHECKS)
    auto it = intervals.upper_bound(offset);
    for (int back = 0; back < 2 && it != intervals.begin(); ++back) {
        --it;
    }
    for (int k = 0; k < 4 && it != intervals.end(); ++k, ++it) {
        const std::uint64_t end = static_cast<std::uint64_t>(it->first) + it->second;
        MORVENIC_DEBUG_ASSERT(it->second > 0, "a row id run holds an empty interval");
        MORVENIC_DEBUG_ASSERT(end <= offset_limit, "a row id run's interval ends past the offsets of a segment");
        const auto next = std::next(it);
        MORVENIC_DEBUG_ASSERT(next == intervals.end() || end < next->first,
                              "a row id run holds touching or overlapping intervals");
    }
#else
    static_cast<void>(intervals);
    static_cast<void>(offset);
#endif
}

// Every interval of the run is checked as above and their lengths add up
// to its count: for a run handed in whole.
void check_whole_run(const std::map<std::uint32_t, std::uint32_t>& intervals, std::uint32_t count)
{
#if defined(MORVENIC_CHECKS)
    std::uint64_t held = 0;
    std::uint64_t previous_end = 0;
    bool first = true;
    for (const auto& [start, length] : intervals) {
        const std::uint64_t end = static_cast<std::uint64_t>(start) + length;
        MORVENIC_DEBUG_ASSERT(length > 0, "a row id run holds an empty interval");
        MORVENIC_DEBUG_ASSERT(end <= offset_limit, "a row id run's interval ends past the offsets of a segment");
        MORVENIC_DEBUG_ASSERT(first || previous_end < start, "a row id run holds touching or overlapping intervals");
        held += length;
        previous_end = end;
        first = false;
    }
    MORVENIC_DEBUG_ASSERT(held == count, "a row id run's count differs from the offsets its intervals hold");
#else
    static_cast<void>(intervals);
    static_cast<void>(count);
#endif
}

} // namespace

// One past the highest live offset, or 0 without any. The map is sorted and its intervals lie
// apart, so the last one ends highest.
std::uint32_t row_id_run::end_offset() const noexcept
{
    if (intervals.empty()) {
        return 0;
    }
    const auto& [start, length] = *intervals.rbegin();
    return start + length;
}

bool row_id_run::contains(std::uint32_t offset) const noexcept
{
    auto it = intervals.upper_bound(offset);
    if (it == intervals.begin()) {
        return false;
    }
    --it;
    // The step back ensures that the start is not above `offset`, so the unsigned difference
    // cannot wrap. For the interval {20: 5}, offset 24 gives 4 and is inside; 25 gives 5 and is
    // not.
    return offset - it->first < it->second;
}

std::uint64_t row_id_index::size() const noexcept
{
    if (runs_.empty()) {
        return 0;
    }
    // Positions are unbroken from 0, so the end of the last run is the total and no run has to be
    // summed.
    return runs_.back().first_position + runs_.back().count;
}

// Gives the run of the id's segment, or null if there is none; it does not tell whether the id
// itself is live. The open segment is tried first because it is not in the registry until it is
// closed.
const row_id_run* row_id_index::lower_bound(std::uint64_t row_id) const noexcept
{
    const auto segment = segment_of(row_id);
    if (current_segment_ != no_segment && segment == current_segment_ && !runs_.empty()) {
        // While a fold appends staged rows, the overlay's run stays after
        // the current segment's run.
        if (runs_.back().segment == overlay_segment && runs_.size() > 1) {
            return &runs_[runs_.size() - 2];
        }
        return &runs_.back();
    }
    const auto found = registry_.find(segment);
    if (found == registry_.end() || found->second >= runs_.size()) {
        return nullptr;
    }
    return &runs_[found->second];
}

row_id_run* row_id_index::lower_bound(std::uint64_t row_id) noexcept
{
    // `as_const` selects the const overload; without it this would call itself forever.
    return const_cast<row_id_run*>(std::as_const(*this).lower_bound(row_id));
}

bool row_id_index::has_segment(std::uint32_t segment) const noexcept
{
    return (current_segment_ != no_segment && segment == current_segment_) || registry_.contains(segment);
}

bool row_id_index::contains(std::uint64_t row_id) const noexcept
{
    const auto* run = lower_bound(row_id);
    return run != nullptr && run->contains(offset_of(row_id));
}

// Counts the live rows before the id. In a run at position 100 with {0: 10, 20: 5}, offset 22
// gives 100 + 10 + 2 = 112. An offset that is not live gives the position where it would stand: 15
// gives 110. Callers that need a live row must ask `contains` first.
std::uint64_t row_id_index::position_of(std::uint64_t row_id) const
{
    const auto* run = lower_bound(row_id);
    if (run == nullptr) {
        throw std::out_of_range("row id of a segment without a run");
    }
    const auto offset = offset_of(row_id);
    std::uint64_t position = run->first_position;
    for (const auto& [start, length] : run->intervals) {
        if (start > offset) {
            break;
        }
        const std::uint64_t end = static_cast<std::uint64_t>(start) + length;
        if (end <= offset) {
            position += length;
            continue;
        }
        return position + (offset - start);
    }
    return position;
}

// The inverse of `position_of`: in a run at position 100 with {0: 10, 20: 5}, position 112 leaves
// 12, the first interval takes 10, and the 2 left over lead to offset 22.
std::uint64_t row_id_index::row_id_at(std::uint64_t position) const
{
    if (position >= size()) {
        throw std::out_of_range("row position beyond the row count");
    }
    // The last run starting at or before the position; runs without rows
    // share their first position with the next run and are passed over.
    auto after = std::upper_bound(runs_.begin(), runs_.end(), position,
                                  [](std::uint64_t p, const row_id_run& run) { return p < run.first_position; });
    // There is a run to step back to: the first run starts at 0, and a position below `size` means
    // that runs exist.
    const auto& run = *std::prev(after);
    std::uint64_t remaining = position - run.first_position;
    for (const auto& [start, length] : run.intervals) {
        if (remaining < length) {
            return make_row_id(run.segment, static_cast<std::uint32_t>(start + remaining));
        }
        remaining -= length;
    }
    throw std::logic_error("row id index run holds fewer offsets than its count");
}

void row_id_index::shift_later_runs(std::size_t run_index, std::uint64_t delta) noexcept
{
    // Unsigned wrap-around makes a negated delta move the runs down.
    for (auto i = run_index + 1; i < runs_.size(); ++i) {
        runs_[i].first_position += delta;
        // Each run starts where the one before it ends, its count changed
        // already: positions stay one unbroken range.
        MORVENIC_DEBUG_ASSERT(runs_[i].first_position == runs_[i - 1].first_position + runs_[i - 1].count,
                              "a row id run does not start where the one before it ends");
    }
}

std::size_t row_id_index::index_of(const row_id_run& run) const noexcept
{
    // Pointer arithmetic, so `run` must be an element of `runs_` and not a copy.
    return static_cast<std::size_t>(&run - runs_.data());
}

// Makes the offsets from `begin` up to but not including `end` live; `erase_offsets` takes an
// inclusive end instead. Offsets already live are not counted twice. Adding 8 to 20 to {0: 10, 20:
// 5} merges everything into {0: 25}: 12 offsets less the 2 already there raise the count from 15
// to 25.
void row_id_index::insert_range(row_id_run& run, std::uint32_t begin, std::uint32_t end)
{
    renew_stamps();
    if (begin >= end) {
        return;
    }
    auto& intervals = run.intervals;
    std::uint64_t added = 0;
    if (end - begin == 1 && !intervals.empty() && run.end_offset() == begin) {
        // The usual append of one row right after the last interval.
        ++intervals.rbegin()->second;
        added = 1;
    } else {
        auto it = intervals.upper_bound(begin);
        if (it != intervals.begin()) {
            auto before = std::prev(it);
            // Here and in the loop below, an interval that merely touches the new range is merged
            // as well, because intervals must keep a gap between them.
            if (static_cast<std::uint64_t>(before->first) + before->second >= begin) {
                it = before;
            }
        }
        std::uint64_t merged_begin = begin;
        std::uint64_t merged_end = end;
        std::uint64_t already = 0;
        while (it != intervals.end() && it->first <= end) {
            const std::uint64_t start = it->first;
            const std::uint64_t stop = start + it->second;
            const std::uint64_t overlap_begin = std::max<std::uint64_t>(start, begin);
            const std::uint64_t overlap_end = std::min<std::uint64_t>(stop, end);
            if (overlap_begin < overlap_end) {
                already += overlap_end - overlap_begin;
            }
            merged_begin = std::min(merged_begin, start);
            merged_end = std::max(merged_end, stop);
            it = intervals.erase(it);
        }
        intervals.emplace(static_cast<std::uint32_t>(merged_begin),
                          static_cast<std::uint32_t>(merged_end - merged_begin));
        // Computed from the range asked for, not from the merged interval, which also covers
        // offsets that were live before.
        added = (end - begin) - already;
    }
    MORVENIC_DEBUG_ASSERT(run.count + added <= offset_limit, "a row id run counts more rows than a segment holds");
    run.count = static_cast<std::uint32_t>(run.count + added);
    check_intervals_near(intervals, begin);
    check_intervals_near(intervals, end - 1);
    // Comes after the count is updated, since each later run must start where the changed one now
    // ends. For the last run there is nothing to move.
    shift_later_runs(index_of(run), added);
}

void row_id_index::add_run(std::uint32_t segment, std::uint32_t count)
{
    std::map<std::uint32_t, std::uint32_t> intervals;
    // A run without rows gets no interval, as intervals of length 0 are not allowed.
    if (count > 0) {
        intervals.emplace(0, count);
    }
    add_run(segment, std::move(intervals), count);
}

void row_id_index::add_run(std::uint32_t segment, std::map<std::uint32_t, std::uint32_t> intervals, std::uint32_t count)
{
    // The runs before are left as they are: only the change stamp moves.
    stamp_.renew();
    check_whole_run(intervals, count);
    // Read before the push, while `size` still ends at the previous run.
    const auto first_position = size();
    runs_.push_back(row_id_run{std::move(intervals), count, first_position, segment});
    // Leaves an existing entry alone: if the segment is registered already, lookups keep finding
    // its earlier run.
    registry_.try_emplace(segment, runs_.size() - 1);
}

void row_id_index::remove_last_run()
{
    renew_stamps();
    if (runs_.empty()) {
        return;
    }
    const auto segment = runs_.back().segment;
    const auto last_index = runs_.size() - 1;
    // The registry may name an earlier run for this segment, and that entry has to survive; it
    // goes only when it points at the run being removed. Being last, the run has none after it to
    // shift.
    if (const auto found = registry_.find(segment); found != registry_.end() && found->second == last_index) {
        registry_.erase(found);
    }
    if (current_segment_ == segment) {
        current_segment_ = no_segment;
    }
    runs_.pop_back();
}

std::uint32_t row_id_index::open_segment()
{
    return open_segment(*this);
}

// Starts an empty run under a random segment number that neither this index nor `also_taken` uses.
std::uint32_t row_id_index::open_segment(const row_id_index& also_taken)
{
    renew_stamps();
    // Must precede the push below: closing registers the last run for the old segment, and it also
    // lets `has_segment` see that number in the draw.
    close_segment();
    std::uint32_t segment = no_segment;
    // A number some run already carries would make two runs answer for one
    // segment; draw again in that (rare) case.
    do {
        segment = static_cast<std::uint32_t>(
            base::uniform_int(base::random_engine(), first_drawn_segment, last_drawn_segment));
    } while (has_segment(segment) || also_taken.has_segment(segment));
    const auto first_position = size();
    runs_.push_back(row_id_run{{}, 0, first_position, segment});
    // The new run is not put in the registry; until it is closed, lookups reach it through this
    // member.
    current_segment_ = segment;
    return segment;
}

void row_id_index::append(std::uint64_t n)
{
    if (n == 0) {
        return;
    }
    if (runs_.empty()) {
        throw std::logic_error("row id index has no run to append to");
    }
    auto& run = runs_.back();
    const std::uint64_t begin = run.end_offset();
    // The end may equal the limit: from 4294967290, 5 more rows fit and 6 do not.
    if (begin + n > offset_limit) {
        throw std::length_error("segment cannot hold more than 4294967295 rows");
    }
    insert_range(run, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(begin + n));
}

void row_id_index::close_segment()
{
    renew_stamps();
    if (current_segment_ == no_segment) {
        return;
    }
    if (!runs_.empty()) {
        const auto [entry, added] = registry_.try_emplace(current_segment_, runs_.size() - 1);
        // The current segment's run is the last one: the registry names it
        // for the segment, never the read overlay's run after it.
        MORVENIC_DEBUG_ASSERT(!added || runs_[entry->second].segment == current_segment_,
                              "a closed segment is registered for a run of another segment");
    }
    current_segment_ = no_segment;
}

// Takes the inclusive offsets `first` to `last` out of the run and returns how many were live.
// Offsets that are not live are passed over, so erasing twice is harmless.
std::uint64_t row_id_index::erase_offsets(row_id_run& run, std::uint32_t first, std::uint32_t last)
{
    renew_stamps();
    const auto removed = remove_offsets(run.intervals, first, last);
    if (removed > 0) {
        MORVENIC_DEBUG_ASSERT(removed <= run.count, "a row id run loses more rows than it counts");
        check_intervals_near(run.intervals, first);
        check_intervals_near(run.intervals, last);
        run.count = static_cast<std::uint32_t>(run.count - removed);
        // The count is lowered first, then the later runs move down: for 7 removed rows the delta
        // is 0 - 7, which wraps so that adding it subtracts 7.
        shift_later_runs(index_of(run), std::uint64_t{0} - removed);
    }
    return removed;
}

void row_id_index::erase(std::uint64_t row_id)
{
    // An id of an unknown segment is ignored here, where `position_of` throws.
    auto* run = lower_bound(row_id);
    if (run == nullptr) {
        return;
    }
    const auto offset = offset_of(row_id);
    erase_offsets(*run, offset, offset);
}

void row_id_index::erase(const row_id_range_set& ids)
{
    // Erasing is a set difference, so each range is taken segment by
    // segment, every piece in one pass over its run.
    const auto& ranges = ids.runs();
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
        if (range->second == 0) {
            continue;
        }
        const std::uint64_t first = range->first;
        // Inclusive, so that a range ending at the largest 64-bit id does not overflow; the empty
        // range skipped above would make this wrap.
        const std::uint64_t last = first + (range->second - 1);
        const auto low_segment = segment_of(first);
        const auto high_segment = segment_of(last);
        std::vector<std::uint32_t> segments;
        if (low_segment == high_segment) {
            segments.push_back(low_segment);
        } else {
            // Walks the registered segments between the two ends rather than every number between
            // them, as drawn numbers lie far apart.
            for (auto it = registry_.lower_bound(low_segment); it != registry_.end() && it->first <= high_segment;
                 ++it) {
                segments.push_back(it->first);
            }
            // The open segment is missing from the registry and has to be added by hand, unless an
            // earlier run of the same number already put it in the list.
            if (current_segment_ != no_segment && current_segment_ >= low_segment && current_segment_ <= high_segment &&
                !registry_.contains(current_segment_)) {
                segments.push_back(current_segment_);
            }
            std::sort(segments.begin(), segments.end(), std::greater<>());
        }
        for (const auto segment : segments) {
            auto* run = lower_bound(make_row_id(segment, 0));
            if (run == nullptr) {
                continue;
            }
            // Only the end segments are cut partly. A range from offset 7 of segment 3 to offset 2
            // of segment 5 erases segment 3 from 7 on, all of segment 4, and offsets 0 to 2 of
            // segment 5.
            const auto piece_first = segment == low_segment ? offset_of(first) : 0u;
            const auto piece_last =
                segment == high_segment ? offset_of(last) : std::numeric_limits<std::uint32_t>::max();
            erase_offsets(*run, piece_first, piece_last);
        }
    }
}

// Takes back the highest live row of the last run. No run follows it, so no position has to move;
// without rows in that run nothing is removed.
void row_id_index::pop_last_offset()
{
    renew_stamps();
    if (runs_.empty() || runs_.back().intervals.empty()) {
        return;
    }
    auto& run = runs_.back();
    MORVENIC_DEBUG_ASSERT(run.count > 0, "a row id run with intervals counts no row");
    auto last = std::prev(run.intervals.end());
    if (--last->second == 0) {
        // An interval emptied by this must go, or the next `end_offset` would be read from one
        // that holds no row.
        run.intervals.erase(last);
    }
    --run.count;
}

void row_id_index::clear() noexcept
{
    renew_stamps();
    runs_.clear();
    registry_.clear();
    current_segment_ = no_segment;
}

void row_id_index::reopen_segment(std::uint32_t segment)
{
    renew_stamps();
    // Appending writes to the last run, so only its segment can be open, and no other may be open
    // at the time.
    if (current_segment_ != no_segment || runs_.empty() || runs_.back().segment != segment) {
        throw std::logic_error("Only the last run's segment can be reopened");
    }
    // Undoes `close_segment`: an open segment is found through `current_segment_` and gets its
    // registry entry back when it is closed again.
    registry_.erase(segment);
    current_segment_ = segment;
}

} // namespace morvenic::impl
