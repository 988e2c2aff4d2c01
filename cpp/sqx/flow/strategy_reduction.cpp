/*
 * Reduces a vector of results to the one value a caller needs. For an ordering, the statement's
 * limit and offset decide how many entries can reach the output; the best ones are picked, moved
 * into a new cache, and their rows are translated from places in the selection to rows of the
 * source.
 */
#include "sqx/flow/strategy_reduction.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <variant>

#include "sqx/compile/exception.hpp"
#include "sqx/flow/order_value.hpp"

namespace sqx::impl {

std::int64_t rows_through_limit(const query_core::statement& s) noexcept
{
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    // Tested first, so that the marker for no limit is never judged as a limit.
    if (s.limit == query_core::no_limit) {
        return most;
    }
    if (s.limit < 0) {
        return 0;
    }
    const std::int64_t skipped = std::max<std::int64_t>(s.offset, 0);
    // Compared by subtraction because the sum itself could overflow; OFFSET 10 LIMIT 5 gives 15.
    return skipped > most - s.limit ? most : skipped + s.limit;
}

query_result take_ordered_top_rows(std::vector<query_result> results, const query_core::statement& s,
                                   const icm::index_mapping_t<long>& selection)
{
    using cache_type = query_result_cache<order_t<long>>;
    if (results.empty()) {
        throw sqx::exception("The ordering of the selected rows gave no result.");
    }
    auto& ordered = std::get<cache_type>(results.front());
    auto& records = ordered.records;
    // Never more than there are records: 3 records with OFFSET 10 LIMIT 5 keep all 3, and the
    // offset is left to the output.
    const auto kept = static_cast<std::size_t>(
        std::min<std::int64_t>(rows_through_limit(s), static_cast<std::int64_t>(records.size())));
    cache_type top;
    if (kept == 0) {
        return top;
    }

    // The kept entries are those the full ordering's output shows first,
    // ties and NaN keys placed as it places them.
    icm::vector<std::int64_t> best(records.size());
    std::iota(best.begin(), best.end(), std::int64_t{0});
    keep_first_positions(records, best, kept, s.order_descending);

    top.records.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        auto& entry = records[static_cast<std::size_t>(best[i])];
        // The row is an index into the selection here. The negative test comes before the cast,
        // which would turn -1 into a huge index.
        if (entry.row < 0 || static_cast<std::size_t>(entry.row) >= selection.size()) {
            throw std::out_of_range("Ordered row " + std::to_string(entry.row) + " is outside the selected rows.");
        }
        top.records.push_back(
            order_t<long>{std::move(entry.value), selection[static_cast<std::size_t>(entry.row)], entry.missing});
    }
    // keep_first_positions left them in ascending order.
    top.positions.resize(kept);
    std::iota(top.positions.begin(), top.positions.end(), std::int64_t{0});
    return top;
}

table first_table(std::vector<table> tables)
{
    if (tables.empty()) {
        throw sqx::exception("The nested statement gave no table.");
    }
    return std::move(tables.front());
}

} // namespace sqx::impl
