#include "nd/kernels/kernel_iterator.hpp"

#include "nd/values/exceptions.hpp"

namespace nd::impl {

nd::iterator owning_iterator(const nd::array& a, bool at_end)
{
    if (a.is_null()) {
        throw invalid_operation("Null array");
    }
    if (a.mode() == nd::array::storage_mode::inline_value || a.shape().empty()) {
        throw invalid_operation("Can't iterate over scalar array.");
    }
    try {
        return at_end ? a.holder()->end() : a.holder()->begin();
    } catch (const invalid_operation&) {
        return nd::iterator::make(
            owning_index_iterator(a, at_end ? static_cast<std::int64_t>(a.size()) : std::int64_t{0}));
    }
}

} // namespace nd::impl
