#pragma once

// The lazily transformed array: row i is a function applied to row i of a
// source array, computed each time the row is taken and never cached. Rows
// may differ in shape and dtype (flags 0x01); the array's own dtype and ndim
// are those of row 0's result, learnt once when it is made. The holder is
// never written after construction, so it may be read from several threads
// as far as its source and function allow.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "icm/shape.hpp"
#include "nd/array.hpp"
#include "nd/dtype.hpp"
#include "nd/dynamic_array.hpp"
#include "nd/exceptions.hpp"
#include "nd/iterator.hpp"
#include "nd/logical_expressions.hpp"
#include "nd/unary_kernel.hpp"

namespace nd::impl {

// F: a callable taking one nd::array row by value and returning an
// nd::array (a plain function pointer, or a closure that holds its state).
template <typename F>
class dynamic_transformed_array {
public:
    dynamic_transformed_array(nd::array source, F function, icm::shape shape, std::uint8_t ndim, nd::dtype d,
                              std::uint64_t per = 1) noexcept(std::is_nothrow_move_constructible_v<F>)
        : source_(std::move(source))
        , function_(std::move(function))
        , shape_(std::move(shape))
        , ndim_(ndim)
        , dtype_(d)
        , per_(per == 0 ? 1 : per)
    {
    }

    // One extent: the source's row count.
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

    nd::array subscript(std::uint64_t i) const { return function_(source_[i]); }

    // The walks own the source iterator (and through it the source), so
    // their elements outlive this array.
    nd::iterator begin() const { return walk(false); }
    nd::iterator end() const { return walk(true); }

    [[nodiscard]] const nd::array& source() const noexcept { return source_; }
    [[nodiscard]] const F& function() const noexcept { return function_; }
    // The header learnt from row 0: its dtype, and 1 + its ndim.
    [[nodiscard]] std::uint8_t result_ndim() const noexcept { return ndim_; }
    [[nodiscard]] nd::dtype result_dtype() const noexcept { return dtype_; }

private:
    nd::iterator walk(bool at_end) const
    {
        return nd::iterator::make(chained_iterator<F, nd::iterator>(function_, owning_iterator(source_, at_end)));
    }

    nd::array source_;
    F function_;
    icm::shape shape_;
    std::uint8_t ndim_;
    nd::dtype dtype_;
    std::uint64_t per_;
};

// The transformed array over `source` (moved in). Row 0 is transformed once
// to learn the dtype and ndim; a source without rows gives dtype unknown and
// ndim 1, and so does a row 0 whose function throws an nd::exception other
// than nd::division_by_zero (the error arises again when that row is read).
// nd::division_by_zero and errors outside nd::exception pass on and no array
// is made. A null source throws nd::invalid_operation "Null array", one
// without extents "Can't get size of scalar array.".
// The element count of a probed row result, as the flat reads step by it:
// 1 for a scalar, a ragged row or a row without elements.
inline std::uint64_t row_elements(const nd::array& row)
{
    if (row.ndim() == 0 || row.is_dynamic() || row.is_null()) {
        return 1;
    }
    const std::uint64_t n = row.volume();
    return n == 0 ? 1 : n;
}

template <typename F>
nd::array make_dynamic_transformed_array(nd::array source, F function)
{
    if (source.is_null()) {
        throw invalid_operation("Null array");
    }
    const std::uint64_t rows = source.size();
    std::uint8_t ndim = 1;
    nd::dtype d = dtype::unknown;
    std::uint64_t per = 1;
    if (rows != 0) {
        try {
            const nd::array probe = function(source[0]);
            d = probe.dtype();
            ndim = outer_ndim(probe.ndim());
            per = row_elements(probe);
        } catch (const division_by_zero&) {
            throw;
        } catch (const nd::exception&) {
            // Left to the read of row 0, which raises it again.
        }
    }
    return array::make_holder<dynamic_transformed_array<F>>(ndim, d, array::flag_dynamic_shape, std::move(source),
                                                            std::move(function),
                                                            icm::shape{static_cast<std::int64_t>(rows)}, ndim, d, per);
}

} // namespace nd::impl
