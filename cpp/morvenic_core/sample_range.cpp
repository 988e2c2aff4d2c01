/*
 * Builds row ranges that refer to a batch without copying it.
 */
#include "morvenic_core/sample_range.hpp"

namespace morvenic_core {

sample_range sample_range::slice(const ::morvenic_core::batch& source, std::int64_t start, std::int64_t end)
{
    // Start 2 and end 5 give rows 2, 3, 4.
    return sample_range{&source, icm::index_mapping_t<long>::slice(start, end, 1)};
}

} // namespace morvenic_core
