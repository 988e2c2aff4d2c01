/*
 * Turns one dimension's selector into an index mapping, capping ranges at the dimension's extent.
 */
#include "nd/kinds/slice_selectors.hpp"

#include <algorithm>

#include "nd/values/exceptions.hpp"

namespace nd::impl {

icm::index_mapping_t<long> to_index_mapping(const dimension_selector& selector, std::int64_t e)
{
    using mapping = icm::index_mapping_t<long>;
    return std::visit(
        [e](const auto& alternative) -> mapping {
            using A = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<A, mapping>) {
                return alternative;
            } else {
                // Tested before the range path, which would take the marker stop and step for real
                // bounds.
                if (alternative.is_single_index()) {
                    return mapping::single_index(alternative.start.value_or(0));
                }
                if (alternative.step == 0) {
                    throw invalid_operation("slice step cannot be zero");
                }
                const std::int64_t start = alternative.start.value_or(0);
                // The stop is capped but the start is not: with extent 5, stop 9 becomes 5 and
                // stop 3 stays 3.
                const std::int64_t stop = alternative.stop ? std::min(*alternative.stop, e) : e;
                return mapping::slice(start, stop, alternative.step);
            }
        },
        selector);
}

} // namespace nd::impl
