#include "sqx/functions/output_construction.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "base/logger_names.hpp"
#include "base/span.hpp"
#include "query_core/order_functor.hpp"
#include "sqx/flow/grouping.hpp"
#include "sqx/flow/sample_positions.hpp"

namespace sqx::impl {

namespace {

// DESC, then the OFFSET/LIMIT window, in place; the result owns exactly its
// positions. NaN keys and flagged missing 64-bit integer keys sort after
// every number ascending and stay last when DESC reverses the list, so
// OFFSET and LIMIT of a descending query count from the largest number, not
// from the NaNs or the missing rows.
template <typename R>
icm::vector<std::int64_t> final_window(const query_core::statement& statement, icm::vector<std::int64_t>& positions,
                                       const icm::vector<R>& records)
{
    if (statement.order_descending) {
        // Ascending positions hold their NaN keys as one block at the end;
        // reversed, that block leads, and it moves behind the numbers whole,
        // each side keeping its reversed order.
        std::size_t nans = 0;
        if (!records.empty() && (std::holds_alternative<float>(records.front().value) ||
                                 std::holds_alternative<double>(records.front().value))) {
            while (nans < positions.size() &&
                   is_nan_key(records[static_cast<std::size_t>(positions[positions.size() - 1 - nans])].value)) {
                ++nans;
            }
        } else if (!records.empty() && (std::holds_alternative<std::int64_t>(records.front().value) ||
                                        std::holds_alternative<std::uint64_t>(records.front().value))) {
            while (nans < positions.size() &&
                   records[static_cast<std::size_t>(positions[positions.size() - 1 - nans])].missing) {
                ++nans;
            }
        }
        std::reverse(positions.begin(), positions.end());
        std::rotate(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(nans), positions.end());
    }
    const auto n = static_cast<std::int64_t>(positions.size());
    const output_window w = window_of(n, statement.offset, statement.limit);
    if (w.start == 0 && w.count == n) {
        return std::move(positions);
    }
    icm::vector<std::int64_t> kept;
    kept.reserve(static_cast<std::size_t>(w.count));
    const auto first = positions.begin() + w.start;
    kept.insert(kept.end(), first, first + w.count);
    positions = {};
    return kept;
}

} // namespace

output_window window_of(std::int64_t n, std::int64_t offset, std::int64_t limit) noexcept
{
    const std::int64_t size = std::max<std::int64_t>(n, 0);
    const std::int64_t start = std::min(std::max<std::int64_t>(offset, 0), size);
    // size - start is never negative, so the smaller of it and the limit
    // never reaches past the end: start + count <= size.
    const std::int64_t count = std::min(size - start, std::max<std::int64_t>(limit, 0));
    return {start, count};
}

async::promise<table> construct_output(const query_core::statement& statement, const table& source,
                                       query_result_cache<order_t<long>> cache)
{
    base::logging_span_holder span(std::string(base::logger_names::sqx), "Constructing output");
    auto positions = final_window(statement, cache.positions, cache.records);
    return scored_output_view(async::make_fulfilled_promise(std::move(positions)), statement, source,
                              std::move(cache.records));
}

async::promise<table> construct_output(const query_core::statement& statement, const table& source,
                                       query_result_cache<all_t<long>> cache)
{
    base::logging_span_holder span(std::string(base::logger_names::sqx), "Constructing output");
    auto positions = final_window(statement, cache.positions, cache.records);
    async::promise<icm::vector<std::int64_t>> chosen;
    if (query_core::is_set(statement.sample_weight)) {
        chosen = sample_positions(statement, std::move(positions), cache.records, source);
    } else {
        chosen = async::make_fulfilled_promise(std::move(positions));
    }
    return positions_to_table(std::move(chosen), statement, source, std::move(cache.records));
}

} // namespace sqx::impl
