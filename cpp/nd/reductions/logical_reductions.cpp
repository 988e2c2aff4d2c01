/*
 * Folds an array along one axis with lazy AND or OR. The axis is resolved first, then a slice is
 * taken at each of its indices and joined to the expression built so far. Slices on the first axis
 * are plain subscripts; deeper axes use a view that peels one leading dimension per subscript
 * until the axis becomes the first.
 */
#include <fmt/format.h>

#include "base/read_buffer.hpp"
#include "icm/shape.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

array select_on_axis(const array& a, std::int64_t axis, std::uint64_t index);

// The array with one index taken on an axis after the first: row i is row i
// of the source with that index taken one axis further in.
class axis_index_view {
public:
    axis_index_view(array source, std::int64_t axis, std::uint64_t index) noexcept
        : source_(std::move(source))
        , axis_(axis)
        , index_(index)
    {
    }

    icm::shape shape() const
    {
        const icm::shape s = source_.shape();
        icm::shape::extent_vector extents;
        for (std::size_t d = 0; d < s.size(); ++d) {
            if (static_cast<std::int64_t>(d) != axis_) {
                extents.push_back(s[d]);
            }
        }
        return icm::shape(std::span<const std::int64_t>(extents.data(), extents.size()));
    }

    template <typename W>
    W raw(std::uint64_t i) const
    {
        // The flat index is split by the size of one row of the view. With source shape [2, 3, 4],
        // axis 1 and index 2, the view is [2, 4], and raw(6) reads element 2 of row 1, which is
        // source_[1][2].
        const icm::shape s = shape();
        const std::int64_t inner = s.size() > 1 ? s.volume(1, s.size()) : 1;
        // A zero row size must be refused before it is used as a divisor.
        if (inner <= 0) {
            throw index_out_of_bounds(static_cast<std::int64_t>(i), 0);
        }
        const auto v = static_cast<std::uint64_t>(inner);
        const array row = subscript(i / v);
        const std::uint64_t rest = i % v;
        return row.raw<W>(rest);
    }

    // Subscripting the source drops its first dimension, so the axis moves one place forward.
    array subscript(std::uint64_t i) const { return select_on_axis(source_[i], axis_ - 1, index_); }

private:
    array source_;
    // At least 1, since select_on_axis answers axis 0 without a view.
    std::int64_t axis_;
    std::uint64_t index_;
};

array select_on_axis(const array& a, std::int64_t axis, std::uint64_t index)
{
    if (axis == 0) {
        return a[index];
    }
    const auto ndim = static_cast<std::uint8_t>(a.ndim() - 1);
    return array::make_holder<axis_index_view>(ndim, a.dtype(), a.flags() & array::flag_dynamic_shape, a, axis, index);
}

array empty_bool_array()
{
    return make_buffer_array(base::read_buffer(), nd::dtype::boolean);
}

template <bool is_and>
array reduce(const array& a, std::int64_t axis)
{
    const icm::shape s = a.shape();
    // Tested before the axis, so an empty array gives the empty result even for an axis out of
    // range.
    if (s.size() == 0 || a.empty()) {
        return empty_bool_array();
    }
    const auto ndim = static_cast<std::int64_t>(s.size());
    // With 3 dimensions, axis -1 resolves to 2, while -4 resolves to -1 and is refused.
    const std::int64_t resolved = axis < 0 ? axis + ndim : axis;
    if (resolved < 0 || resolved >= ndim) {
        throw invalid_operation(fmt::format("Axis {} is out of bounds {}.", axis, ndim));
    }
    const std::int64_t n = s[static_cast<std::size_t>(resolved)];
    // Slice 0 seeds the chain, so no neutral element is needed; an extent of 3 builds (s0 op s1)
    // op s2.
    array acc = select_on_axis(a, resolved, 0);
    for (std::int64_t k = 1; k < n; ++k) {
        array next = select_on_axis(a, resolved, static_cast<std::uint64_t>(k));
        acc = is_and ? logical_and(std::move(acc), std::move(next)) : logical_or(std::move(acc), std::move(next));
    }
    return acc;
}

} // namespace

array all(const array& a, std::int64_t axis)
{
    return reduce<true>(a, axis);
}

array any(const array& a, std::int64_t axis)
{
    return reduce<false>(a, axis);
}

} // namespace nd
