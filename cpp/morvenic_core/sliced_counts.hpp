#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "morvenic_core/hll_registers.hpp"
#include "morvenic_core/statistics.hpp"

namespace morvenic_core {

// The numeric values of a piece of column data, in order, as runs over
// buffers that stay where they are while they are counted.
template <typename T>
using value_runs = std::vector<std::span<const T>>;

// The sketch and the most common values of a piece's values, found by
// workers of the general background queue over slices of the values.
struct sliced_counts {
    hll_registers sketch;
    std::vector<most_common_value> most_common;
};

// Hashes every value into the sketch and counts the values as
// value_counter does (signed and unsigned integers by value, floating values
// by the "%f" text they print, each group standing for the value it was
// first seen with; highest count first, equal counts first seen first, at
// most `limit`), with `alongside` run as one more part of the first pass.
//
// The caller must be a worker of the general queue: it takes slices itself,
// so it only ever waits for slices that other workers are running, never for
// work queued behind it. No value, and the caller counts on its own, when
// the caller is no such worker, when the values are too few to share out or
// too many for the scratch memory, when a part fails, or for floating values
// when one of them is NaN or of 2^43 or more; `alongside` may have run then.
// Scratch takes 24 bytes per value at most.
template <typename T>
std::optional<sliced_counts> count_in_slices(const value_runs<T>& runs, std::size_t limit,
                                             const std::function<void()>& alongside);

} // namespace morvenic_core
