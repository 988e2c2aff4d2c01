/*
 * Splits a probe budget over blocks by the largest remainder method, working in integers
 * throughout so that the result depends on no rounding mode.
 */
#include "morvenic/index/clustered/probe_shares.hpp"

#include <algorithm>
#include <numeric>

namespace morvenic::impl {

std::vector<std::uint64_t> probe_shares(const std::vector<std::uint64_t>& candidates, std::int64_t budget)
{
    const auto blocks = candidates.size();
    std::vector<std::uint64_t> shares(blocks, 0);
    const std::uint64_t total = std::accumulate(candidates.begin(), candidates.end(), std::uint64_t{0});
    if (budget < 1 || total == 0) {
        return shares;
    }
    const auto wanted = static_cast<std::uint64_t>(budget);
    if (wanted >= total) {
        return candidates;
    }
    // wanted < total, so each product stays below total squared, which a
    // count of clusters held in memory keeps far from 2^64.
    std::vector<std::uint64_t> remainders(blocks, 0);
    // With candidates {100, 3, 1} and a budget of 10, total is 104: the floors are 9, 0 and 0, the
    // remainders 64, 30 and 10, and the one probe left goes to the first block.
    std::uint64_t given = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const auto product = wanted * candidates[b];
        shares[b] = product / total;
        remainders[b] = product % total;
        given += shares[b];
    }
    // Fewer than `blocks` probes are left after the floors.
    std::vector<std::size_t> order(blocks);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto left = static_cast<std::ptrdiff_t>(wanted - given);
    std::partial_sort(order.begin(), order.begin() + left, order.end(), [&](std::size_t a, std::size_t b) {
        return remainders[a] != remainders[b] ? remainders[a] > remainders[b] : a < b;
    });
    for (std::ptrdiff_t i = 0; i < left; ++i) {
        ++shares[order[static_cast<std::size_t>(i)]];
    }
    // Raising to one comes after the budget is dealt out, so the sum can pass it: {10, 0, 0} from
    // the example above becomes {10, 1, 1}. Blocks without candidates stay at 0.
    for (std::size_t b = 0; b < blocks; ++b) {
        if (candidates[b] > 0) {
            shares[b] = std::min(std::max<std::uint64_t>(shares[b], 1), candidates[b]);
        }
    }
    return shares;
}

} // namespace morvenic::impl
