/*
 * Finds the smallest and largest extent of each dimension. A fixed shape is its own answer; a
 * dynamic array is walked recursively, and dimension m of a sub-array is merged into dimension m +
 * 1 of its parent.
 */
#include "nd/values/shape_bounds.hpp"

#include <algorithm>

namespace nd {

extent_bounds shape_bounds(const nd::array& a)
{
    extent_bounds result;
    const icm::shape shape = a.shape();
    if (!a.is_dynamic()) {
        result.lower.assign(shape.begin(), shape.end());
        return result;
    }
    const std::int64_t n = shape.empty() ? 0 : shape[0];
    result.lower.push_back(n);
    if (n == 0) {
        return result;
    }
    extent_bounds::extents upper{n};
    // Two rows of shapes (2) and (5) give lower {2, 2} and upper {2, 5}.
    for (std::int64_t i = 0; i < n; ++i) {
        const extent_bounds r = shape_bounds(a[static_cast<std::uint64_t>(i)]);
        for (std::size_t m = 0; m < r.lower.size(); ++m) {
            if (m + 1 < result.lower.size()) {
                result.lower[m + 1] = std::min(result.lower[m + 1], r.lower[m]);
            } else {
                result.lower.push_back(r.lower[m]);
            }
        }
        // A sub-array without an upper bound does not vary, so its lower extents are also its
        // largest.
        const auto& high = r.upper ? *r.upper : r.lower;
        for (std::size_t m = 0; m < high.size(); ++m) {
            if (m + 1 < upper.size()) {
                upper[m + 1] = std::max(upper[m + 1], high[m]);
            } else {
                upper.push_back(high[m]);
            }
        }
    }
    if (upper != result.lower) {
        result.upper = std::move(upper);
    }
    return result;
}

} // namespace nd
