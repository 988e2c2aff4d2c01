#include "nd/kinds/flip.hpp"

#include <algorithm>

#include "nd/kinds/sliced_array.hpp"

namespace nd {

array flip(array source, std::span<const bool> axes)
{
    const auto d = source.dtype();
    if (d == dtype::str || d == dtype::object || d == dtype::bytes) {
        throw non_numeric_dtype(dtype_name(d));
    }
    return visit_dtype(d, [&]<typename T>(std::type_identity<T>) {
        const std::size_t n = std::min(source.shape().size(), axes.size());
        impl::slice_specs specs;
        for (std::size_t k = 0; k < n; ++k) {
            specs.push_back(slice_spec{std::nullopt, std::nullopt, axes[k] ? -1 : 1});
        }
        return impl::make_sliced_array<T>(std::move(source), std::move(specs));
    });
}

array flip(array source, const icm::vector<bool>& axes)
{
    return flip(std::move(source), std::span<const bool>(axes.data(), axes.size()));
}

} // namespace nd
