/*
 * Counts the elements in one row value, choosing the method by how the array is stored.
 */
#include "query_core/functor.hpp"

#include "nd/values/dtype.hpp"

namespace query_core {

std::uint64_t scalar_element_count(const nd::array& value)
{
    if (value.is_dynamic()) {
        // Items can differ in length, so they are counted one by one: lengths 2 and 3 give 5.
        std::uint64_t count = 0;
        const std::uint64_t items = value.size();
        for (std::uint64_t i = 0; i < items; ++i) {
            count += scalar_element_count(value[i]);
        }
        return count;
    }
    if (value.mode() == nd::array::storage_mode::inline_value) {
        // str, object, bytes and unknown count their bytes (width 1).
        return value.data().size() / nd::dtype_width(value.dtype());
    }
    std::uint64_t count = 1;
    // No dimensions leave the count at 1; a zero extent makes it 0.
    for (const auto extent : value.shape()) {
        count *= static_cast<std::uint64_t>(extent);
    }
    return count;
}

} // namespace query_core
