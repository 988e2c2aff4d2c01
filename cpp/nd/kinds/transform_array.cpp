/*
 * Builds an array that answers reads through an inner array while carrying a list of integers;
 * flat reads are split into row and position, and evaluation passes on to the inner array alone.
 */
#include "nd/kinds/transform_array.hpp"

#include "nd/values/eval.hpp"

namespace nd::impl {

template <typename W>
W array_with_transform::raw(std::uint64_t k) const
{
    const icm::shape s = inner_.shape();
    std::uint64_t row_volume = 1;
    for (std::size_t d = 1; d < s.size(); ++d) {
        row_volume *= static_cast<std::uint64_t>(s[d]);
    }
    // With no dimensions there are no rows to index, and a zero volume would divide by zero below.
    // Otherwise shape {2, 3} sends k = 4 to row 1, position 1.
    if (s.size() == 0 || row_volume == 0) {
        return inner_.value<W>(k);
    }
    return inner_[k / row_volume].value<W>(k % row_volume);
}
ND_RAW_READS(array_with_transform);

nd::array array_with_transform::eval() const
{
    return nd::eval(inner_);
}

nd::array make_array_with_transform(nd::array inner, icm::vector<std::int32_t>&& transform)
{
    // Header values are read before inner is moved from.
    const auto ndim = nd::array::ndim_of(inner.shape());
    const auto d = inner.dtype();
    const std::uint8_t flags = nd::array::flag_lazy | (inner.flags() & nd::array::flag_dynamic_shape);
    icm::vector<std::int32_t> taken(std::move(transform));
    transform.clear();
    return nd::array::make_holder<array_with_transform>(ndim, d, flags, std::move(inner), std::move(taken));
}

} // namespace nd::impl
