/*
 * Selects rows along the first dimension, using the simplest form that fits the mapping: one row,
 * a contiguous range, or a strided selection for everything else. Only the single-index case
 * checks its position here.
 */
#include "nd/kinds/subscript.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nd/kinds/range_array.hpp"
#include "nd/kinds/strided_single.hpp"

namespace nd {

namespace impl {

array select_strided(const array& a, const icm::index_mapping_t<long>& mapping)
{
    // nd::stride takes an rvalue it may move from, so the caller's const mapping is copied first.
    icm::index_mapping_t<long> copy = mapping;
    return nd::stride(a, std::move(copy));
}

} // namespace impl

array subscript(const array& a, const icm::index_mapping_t<long>& mapping)
{
    using mapping_type = icm::index_mapping_t<long>;
    switch (mapping.kind()) {
    case mapping_type::single_index_kind: {
        const std::int64_t k = mapping.single_value();
        const auto n = static_cast<std::int64_t>(a.size());
        if (k < 0) {
            throw index_out_of_bounds(k, n);
        }
        // With 3 rows, index 1 gives row 1, while index 5 falls through to the last row, 2.
        if (k < n) {
            return a[static_cast<std::uint64_t>(k)];
        }
        // Must be ruled out before the last row is taken, as n - 1 would be -1.
        if (n == 0) {
            throw index_out_of_bounds(
                fmt::format("Cannot subscript an empty array. Tried to subscript with index: {}", k));
        }
        return a[static_cast<std::uint64_t>(n - 1)];
    }
    case mapping_type::trivial_kind: return nd::range(a, 0, static_cast<std::uint64_t>(mapping.trivial_size()));
    case mapping_type::slice_kind:
        if (mapping.slice_step() == 1) {
            // An empty slice whose stop lies before its start is the empty range.
            const std::int64_t start = mapping.slice_start();
            // A start of 4 and a stop of 2 become range(4, 4).
            const std::int64_t stop = std::max(start, static_cast<std::int64_t>(mapping.slice_stop()));
            return nd::range(a, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(stop));
        }
        break;
    default: break;
    }
    return impl::select_strided(a, mapping);
}

} // namespace nd
