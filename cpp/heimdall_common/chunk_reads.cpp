/*
 * Cuts a row range at a column's chunk boundaries and starts one range read per piece, joined into
 * a single promise. The interval list from the first function feeds the second, so values and
 * intervals line up by position.
 */
#include "heimdall_common/chunk_reads.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "async/when_all.hpp"

namespace heimdall_common {

std::vector<row_interval> chunk_intervals(const heimdall::column_view& column, std::int64_t start, std::int64_t end)
{
    std::vector<row_interval> parts;
    if (start >= end) {
        return parts;
    }
    std::vector<std::int64_t> ends;
    try {
        ends = column.chunk_boundaries();
    } catch (const std::exception&) {
        // Virtual columns and some adapters refuse the chunk questions; their
        // range is read as one.
        ends.clear();
    }
    // The binary search below needs sorted ends, hence the fallback to a single part.
    if (ends.empty() || ends.back() != column.size() || !std::is_sorted(ends.begin(), ends.end())) {
        parts.push_back({start, end});
        return parts;
    }
    // With ends 4, 8, 12 and rows [3, 10), the parts are [3, 4), [4, 8) and [8, 10). Starting at
    // row 4, upper_bound skips the end 4, which avoids an empty first part.
    std::int64_t from = start;
    for (auto at = std::upper_bound(ends.begin(), ends.end(), start); at != ends.end() && from < end; ++at) {
        const std::int64_t to = std::min(*at, end);
        parts.push_back({from, to});
        from = to;
    }
    if (from < end) {
        parts.push_back({from, end});
    }
    return parts;
}

async::promise<std::vector<nd::array>>
read_intervals(heimdall::column_view& column, const std::vector<row_interval>& parts, storage::fetch_options options)
{
    std::vector<async::promise<nd::array>> reads;
    reads.reserve(parts.size());
    for (const auto& part : parts) {
        reads.push_back(column.request_range(part.start, part.end, options, nullptr));
    }
    return async::when_all(std::move(reads));
}

} // namespace heimdall_common
