#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sqx::impl {

// Sets where each stretch's rows of each of its groups start among the
// grouped rows: group g's rows after every earlier group's, and within g
// each stretch's rows after the earlier stretches' rows of g. `sizes` holds
// each merged group's row count; every stretch its `keys`, the `merged`
// group and the `counts` of each of its own groups, and gets their
// `cursors`. Returns how many rows the groups hold.
template <typename Stretch>
long place_group_cursors(std::vector<Stretch>& stretches, const std::vector<std::int64_t>& sizes)
{
    std::vector<long> at(sizes.size());
    long total = 0;
    for (std::size_t g = 0; g < sizes.size(); ++g) {
        at[g] = total;
        total += static_cast<long>(sizes[g]);
    }
    for (auto& own : stretches) {
        own.cursors.resize(own.keys.size());
        for (std::size_t l = 0; l < own.keys.size(); ++l) {
            const auto g = static_cast<std::size_t>(own.merged[l]);
            own.cursors[l] = at[g];
            at[g] += static_cast<long>(own.counts[l]);
        }
    }
    return total;
}

} // namespace sqx::impl
