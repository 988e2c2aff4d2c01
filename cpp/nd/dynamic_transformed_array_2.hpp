#pragma once

// The lazily combined array: row i is a function of row i of two source
// arrays of one length, computed each time the row is taken and never
// cached. Rows may differ in shape (flags 0x01); the array's dtype and ndim
// are those of row 0's result, learnt once when it is made. The holder is
// never written after construction, so it may be read from several threads
// as far as its sources and function allow.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "icm/shape.hpp"
#include "nd/array.hpp"
#include "nd/dtype.hpp"
#include "nd/dynamic_array.hpp"
#include "nd/dynamic_transformed_array.hpp"
#include "nd/exceptions.hpp"
#include "nd/iterator.hpp"
#include "nd/kernel_iterator.hpp"

namespace nd::impl {

// F: a callable taking the two rows by value and returning an nd::array.
template <typename F>
class dynamic_transformed_array_2 {
public:
    dynamic_transformed_array_2(nd::array left, nd::array right, F function, icm::shape shape,
                                std::uint64_t per = 1) noexcept(std::is_nothrow_move_constructible_v<F>)
        : left_(std::move(left))
        , right_(std::move(right))
        , function_(std::move(function))
        , shape_(std::move(shape))
        , per_(per == 0 ? 1 : per)
    {
    }

    // One extent: the left source's row count.
    icm::shape shape() const { return shape_; }

    // Flat element k is element k mod per of row k / per, per being the
    // element count of row 0's result (1 for scalar rows): rows of several
    // elements are read in flat order, not one element per row. A row of
    // another size (rows may differ) is read at the same offset, bounds
    // checked. Its own read at U's width where its dtype has that width,
    // else its value converted to U.
    template <typename U>
    U raw(std::uint64_t k) const
    {
        const nd::array row = subscript(k / per_);
        k %= per_;
        if (k != 0 && k >= row.volume()) {
            throw index_out_of_bounds(static_cast<std::int64_t>(k), static_cast<std::int64_t>(row.volume()));
        }
        const nd::dtype d = row.dtype();
        if (is_numeric(d) && d != dtype::int128 && dtype_size(d) == sizeof(U)) {
            return row.template raw<U>(k);
        }
        return row.template value<U>(k);
    }

    nd::array subscript(std::uint64_t i) const { return function_(left_[i], right_[i]); }

    nd::iterator begin() const { return walk(false); }
    nd::iterator end() const { return walk(true); }

private:
    nd::iterator walk(bool at_end) const
    {
        return make_chained_iterator(function_, owning_iterator(left_, at_end), owning_iterator(right_, at_end));
    }

    nd::array left_;
    nd::array right_;
    F function_;
    icm::shape shape_;
    std::uint64_t per_;
};

// The combined array over `left` and `right` (moved in), as long as `left`.
// Row 0 is combined once to learn the dtype and ndim; without rows the dtype
// is unknown and the ndim 1, and so it is when row 0's function throws an
// nd::exception other than nd::division_by_zero (the error arises again when
// that row is read). nd::division_by_zero and errors outside nd::exception
// pass on and no array is made.
template <typename F>
nd::array make_dynamic_transformed_array_2(nd::array left, nd::array right, F function)
{
    if (left.is_null()) {
        throw invalid_operation("Null array");
    }
    const std::uint64_t rows = left.size();
    std::uint8_t ndim = 1;
    nd::dtype d = dtype::unknown;
    std::uint64_t per = 1;
    if (rows != 0) {
        try {
            const nd::array probe = function(left[0], right[0]);
            d = probe.dtype();
            ndim = outer_ndim(probe.ndim());
            per = row_elements(probe);
        } catch (const division_by_zero&) {
            throw;
        } catch (const nd::exception&) {
            // Left to the read of row 0, which raises it again.
        }
    }
    return array::make_holder<dynamic_transformed_array_2<F>>(ndim, d, array::flag_dynamic_shape, std::move(left),
                                                              std::move(right), std::move(function),
                                                              icm::shape{static_cast<std::int64_t>(rows)}, per);
}

} // namespace nd::impl
