/*
 * Reads one WHERE result, held in one of three row set forms, as a count, a window of row numbers
 * or a row bit vector. Each conversion switches on the variant's index and takes out the
 * alternative that index names, so a further kind of filter result needs its own case in each
 * switch. The functions share no state and can be called in any order.
 */
#include "sqx/strategies/strategy_filter_results.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "sqx/compile/exception.hpp"

namespace sqx::impl {
namespace {

[[noreturn]] void refuse_kind()
{
    throw exception("Filter query result should be a bit vector, index mapping, or roaring bitmap");
}

using mapping = icm::index_mapping_t<long>;

} // namespace

std::int64_t filter_result_count(const query_result& r)
{
    switch (r.index()) {
    case query_result_kind::row_selection: return static_cast<std::int64_t>(std::get<mapping>(r).size());
    case query_result_kind::bit_vector: return static_cast<std::int64_t>(std::get<icm::bit_vector>(r).count());
    case query_result_kind::roaring: return static_cast<std::int64_t>(std::get<icm::roaring>(r).cardinality());
    default: refuse_kind();
    }
}

mapping filter_result_to_mapping(const query_result& r, std::int64_t start, std::int64_t count)
{
    // Negative arguments become 0 here, so the window arithmetic below works on values that are
    // never negative.
    start = std::max<std::int64_t>(start, 0);
    count = std::max<std::int64_t>(count, 0);
    switch (r.index()) {
    case query_result_kind::row_selection: {
        const auto& rows = std::get<mapping>(r);
        if (start == 0 && count == std::numeric_limits<std::int64_t>::max()) {
            return rows;
        }
        const auto size = static_cast<std::int64_t>(rows.size());
        const std::int64_t first = std::min(start, size);
        // Adding the smaller of count and what is left, not count itself, avoids an overflow when
        // count is INT64_MAX and start is above 0. With 10 rows, start 7 and count 5, first is 7
        // and last is 10.
        const std::int64_t last = first + std::min(count, size - first);
        if (first == last) {
            return mapping();
        }
        // The slice holds places within the selection, not row numbers: rows 9, 4, 7 with start 1
        // and count 2 give the slice from 1 to 3, hence rows 4 and 7.
        return mapping::chain(rows, mapping::slice(first, last, 1));
    }
    case query_result_kind::bit_vector: {
        const auto& bits = std::get<icm::bit_vector>(r);
        mapping::list_type rows;
        std::int64_t skipped = 0;
        for (const std::size_t k : bits.set_bits()) {
            // Tested before the skipping, so a count of 0 ends the walk at the first set bit.
            if (static_cast<std::int64_t>(rows.size()) >= count) {
                break;
            }
            if (skipped < start) {
                ++skipped;
                continue;
            }
            rows.push_back(static_cast<long>(k));
        }
        return rows.empty() ? mapping() : mapping::list(std::move(rows));
    }
    case query_result_kind::roaring: {
        const auto& set = std::get<icm::roaring>(r);
        const auto total = static_cast<std::int64_t>(set.cardinality());
        if (start >= total) {
            return mapping();
        }
        const std::int64_t taken = std::min(count, total - start);
        // The set has at least one row here, because an empty one has total 0 and returned above
        // for any start.
        const auto lowest = static_cast<std::int64_t>(set.minimum());
        // One range of rows needs no list.
        if (static_cast<std::int64_t>(set.maximum()) - lowest + 1 == total) {
            // A set has no duplicates, so a span as long as its cardinality has no gaps. Rows 10
            // to 14 with start 1 and count 2 give the slice from 11 up to but not including 13.
            return mapping::slice(lowest + start, lowest + start + taken, 1);
        }
        if (start == 0 && taken == total) {
            const auto values = set.to_vector();
            mapping::list_type all(values.begin(), values.end());
            return mapping::list(std::move(all));
        }
        mapping::list_type rows;
        std::int64_t skipped = 0;
        for (const std::uint64_t v : set) {
            if (static_cast<std::int64_t>(rows.size()) >= count) {
                break;
            }
            if (skipped < start) {
                ++skipped;
                continue;
            }
            rows.push_back(static_cast<long>(v));
        }
        return rows.empty() ? mapping() : mapping::list(std::move(rows));
    }
    default: refuse_kind();
    }
}

icm::bit_vector filter_result_to_bits(const query_result& r, std::int64_t n)
{
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    switch (r.index()) {
    // The vector keeps its own length here; n sizes only the vectors built in the other cases.
    case query_result_kind::bit_vector: return std::get<icm::bit_vector>(r);
    case query_result_kind::row_selection: {
        icm::bit_vector bits(size);
        for (const long row : std::get<mapping>(r)) {
            // A selection can be in any order, so a row out of range is passed over and the walk
            // goes on. The roaring case can stop at its first such row, since its rows ascend.
            if (row >= 0 && static_cast<std::size_t>(row) < size) {
                bits.set(static_cast<std::size_t>(row));
            }
        }
        return bits;
    }
    case query_result_kind::roaring: {
        icm::bit_vector bits(size);
        for (const std::uint64_t v : std::get<icm::roaring>(r)) {
            if (v >= size) {
                break;
            }
            bits.set(static_cast<std::size_t>(v));
        }
        return bits;
    }
    default: refuse_kind();
    }
}

icm::bit_vector filter_result_to_bits(query_result&& r, std::int64_t n)
{
    // Only a bit vector has storage worth taking over; for the other kinds r is just read and new
    // bits are built.
    if (r.index() == query_result_kind::bit_vector) {
        return std::move(std::get<icm::bit_vector>(r));
    }
    return filter_result_to_bits(static_cast<const query_result&>(r), n);
}

} // namespace sqx::impl
