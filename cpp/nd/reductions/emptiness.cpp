/*
 * Decides emptiness from the cheapest source each kind of array offers, and wraps float vectors as
 * arrays.
 */
#include "nd/reductions/emptiness.hpp"

#include <utility>

#include "nd/kinds/vector_array.hpp"

namespace nd {

bool is_empty(const array& a)
{
    if (a.is_dynamic()) {
        return a.size() == 0;
    }
    if (a.is_contiguous()) {
        return a.data().empty();
    }
    // One zero anywhere suffices: [3, 0] has rows but no elements.
    for (const auto extent : a.shape()) {
        if (extent == 0) {
            return true;
        }
    }
    return false;
}

namespace impl {

array make_float_vector_array(icm::vector<float>&& values)
{
    return make_vector_array(std::move(values));
}

} // namespace impl

} // namespace nd
