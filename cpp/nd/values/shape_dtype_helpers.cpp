/*
 * Copies a shape's extents and derives or compares row shapes, meaning the extents without the
 * first.
 */
#include "nd/values/shape_dtype_helpers.hpp"

#include <algorithm>

namespace nd {

extents_copy dims_vector(const icm::shape& s)
{
    extents_copy result;
    result.reserve(s.size());
    result.assign(s.begin(), s.end());
    return result;
}

icm::shape row_shape(const icm::shape& s)
{
    if (s.size() <= 1) {
        return icm::shape();
    }
    return icm::shape::from_range(s.begin() + 1, s.end());
}

bool same_row_shape(const icm::shape& a, const icm::shape& b) noexcept
{
    const auto na = a.size();
    const auto nb = b.size();
    if (na != nb) {
        return false;
    }
    // Nothing follows the first extent here, and for an empty shape begin() + 1 would lie past the
    // end.
    if (na <= 1) {
        return true;
    }
    return std::equal(a.begin() + 1, a.end(), b.begin() + 1);
}

} // namespace nd
