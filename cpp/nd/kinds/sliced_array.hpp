#pragma once

#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "icm/shape.hpp"
#include "nd/kinds/slice_selectors.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace nd::impl {

// One dimension of a sliced view: view position p is source position
// start + p * step.
struct slice_axis {
    std::int64_t step = 1;
    std::int64_t start = 0;

    friend bool operator==(const slice_axis&, const slice_axis&) = default;
};

using slice_axes = boost::container::small_vector<slice_axis, 4>;

// Maps flat view indices to flat source indices for one read.
class slice_translator {
public:
    // Throws nd::shape_dimensions_do_not_match (view rank, source rank) when
    // the ranks differ and (axis count, view rank) when the axes do not
    // match the view.
    slice_translator(icm::shape view, icm::shape source, slice_axes axes);

    // The source index of view element i, for 0 <= i < element count of the
    // view; other indices come back unchanged.
    [[nodiscard]] std::int64_t translate(std::uint64_t i) const;

private:
    icm::shape view_;
    icm::shape source_;
    slice_axes axes_;
};

// A regular slice of a source: every dimension narrowed to a start, a step
// (possibly negative) and an extent; the rank is kept. Header: the view's
// rank, T's dtype, flags 0x04 (lazy), shared holder. When `transformed` is
// false the view is the source unchanged and forwards to it.
template <typename T, typename V>
class sliced_array;

template <typename T>
class sliced_array<T, long> {
public:
    sliced_array(nd::array source, icm::shape shape, slice_axes axes, bool transformed)
        : source_(std::move(source))
        , shape_(std::move(shape))
        , axes_(std::move(axes))
        , transformed_(transformed)
    {
    }

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t i) const;
    // Object views: checks the position, then throws nd::non_numeric_dtype
    // "object" (dictionaries come out through subscript and eval).
    nd::dict dict_at(std::uint64_t i) const
        requires std::is_same_v<T, nd::dict>;
    // Row i: of the source when not transformed, else the source row it
    // stands for, sliced by the remaining axes. A transformed view throws
    // nd::index_out_of_bounds for a row outside it.
    nd::array subscript(std::uint64_t i) const;
    // The source itself when not transformed, else the selected elements
    // gathered into a new contiguous array of the view's shape.
    nd::array eval() const;

    [[nodiscard]] const nd::array& source() const noexcept { return source_; }
    [[nodiscard]] const slice_axes& axes() const noexcept { return axes_; }
    [[nodiscard]] bool transformed() const noexcept { return transformed_; }

private:
    [[nodiscard]] std::uint64_t source_index(std::uint64_t i) const;

    nd::array source_;
    icm::shape shape_;
    slice_axes axes_;
    bool transformed_;
};

using slice_specs = boost::container::small_vector<slice_spec, 4>;

// The sliced view of source (of T's dtype) by one spec per leading
// dimension; missing specs take their dimension whole. Starts and stops are
// bounded to the dimension as Python slices are (a negative one counts from
// the end once). Throws nd::shape_dimensions_do_not_match (rank, spec count)
// for more specs than dimensions and nd::invalid_operation "slice step
// cannot be zero".
template <typename T>
nd::array make_sliced_array(nd::array source, slice_specs specs);

} // namespace nd::impl
