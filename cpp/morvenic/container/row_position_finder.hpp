#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "morvenic/container/row_id_index.hpp"

namespace morvenic::impl {

// Row id to position, in O(1) for ids that fall in the live interval of
// the id before them (a lookup's ids come in runs of one block's rows), else
// by a binary search over the run's intervals, whose first positions are
// worked out once per run.
class row_position_finder {
public:
    explicit row_position_finder(const row_id_index& ids) : ids_(ids) {}

    // Whether the row is live; its position in `position` if so.
    bool find(std::uint64_t id, std::uint64_t& position)
    {
        const std::uint32_t segment = row_id_index::segment_of(id);
        const std::uint32_t offset = row_id_index::offset_of(id);
        if (segment != cached_segment_ || offset < cached_.start || offset >= cached_.end) {
            if (!locate(segment, offset)) {
                return false;
            }
        }
        position = cached_.first_position + (offset - cached_.start);
        return true;
    }

    // Whether the ids [id, id + count) are all live and hold consecutive
    // positions; the position of `id` in `position` if so.
    bool find_consecutive(std::uint64_t id, std::uint64_t count, std::uint64_t& position)
    {
        if (count == 0 || !find(id, position)) {
            return false;
        }
        return static_cast<std::uint64_t>(row_id_index::offset_of(id)) + count <= cached_.end;
    }

private:
    struct interval {
        std::uint32_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t first_position = 0;
    };
    struct run_table {
        const row_id_run* run = nullptr;
        std::vector<interval> intervals;
    };

    const run_table& table_of(const row_id_run& run)
    {
        for (const auto& t : tables_) {
            if (t.run == &run) {
                return t;
            }
        }
        auto& t = tables_.emplace_back();
        t.run = &run;
        t.intervals.reserve(run.intervals.size());
        std::uint64_t position = run.first_position;
        for (const auto& [start, length] : run.intervals) {
            t.intervals.push_back({start, static_cast<std::uint64_t>(start) + length, position});
            position += length;
        }
        return t;
    }

    bool locate(std::uint32_t segment, std::uint32_t offset)
    {
        const row_id_run* run = ids_.lower_bound(row_id_index::make_row_id(segment, offset));
        if (run == nullptr) {
            return false;
        }
        const auto& list = table_of(*run).intervals;
        auto it = std::upper_bound(list.begin(), list.end(), offset,
                                   [](std::uint32_t o, const interval& i) { return o < i.start; });
        if (it == list.begin()) {
            return false;
        }
        --it;
        if (offset >= it->end) {
            return false;
        }
        cached_segment_ = segment;
        cached_ = *it;
        return true;
    }

    const row_id_index& ids_;
    // Segment 0 is never drawn, so nothing matches before the first locate.
    std::uint32_t cached_segment_ = row_id_index::no_segment;
    interval cached_;
    std::deque<run_table> tables_;
};

} // namespace morvenic::impl
