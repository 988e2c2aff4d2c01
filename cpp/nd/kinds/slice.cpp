/*
 * Rejects negative specs up front, then hands dynamic or non-contiguous arrays to the strided view
 * and the rest to a sliced view typed by the array's dtype.
 */
#include "nd/kinds/slice.hpp"

#include "nd/kinds/sliced_array.hpp"
#include "nd/kinds/strided_array.hpp"

namespace nd {

array slice(array a, std::span<const slice_spec> specs)
{
    for (const auto& spec : specs) {
        // A single index carries the smallest int64 as its stop marker, so without this exemption
        // index 3 would be refused as a negative slice.
        const bool negative_stop = spec.stop && *spec.stop < 0 && !spec.is_single_index();
        if ((spec.start && *spec.start < 0) || spec.step < 0 || negative_stop) {
            throw invalid_operation("Negative slice is not supported.");
        }
    }
    if (a.is_dynamic() || !a.is_contiguous()) {
        dimension_selectors selectors;
        for (const auto& spec : specs) {
            selectors.emplace_back(spec);
        }
        return impl::make_strided_array(std::move(a), selectors);
    }
    return visit_dtype(a.dtype(), [&]<typename T>(std::type_identity<T>) {
        return impl::make_sliced_array<T>(std::move(a), impl::slice_specs(specs.begin(), specs.end()));
    });
}

} // namespace nd
