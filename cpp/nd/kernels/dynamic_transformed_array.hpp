#pragma once

// The lazily transformed arrays: row i is a function of row i of one source
// array (`dynamic_transformed_array`) or of two source arrays of one length
// (`dynamic_transformed_array_2`), computed each time the row is taken and
// never cached. Rows may differ in shape and dtype (flags 0x01); the array's
// own dtype and ndim are those of row 0's result, learnt once when it is
// made. The holder is never written after construction, so it may be read
// from several threads as far as its sources and function allow.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "icm/shape.hpp"
#include "nd/kernels/kernel_iterator.hpp"
#include "nd/kernels/logical_expressions.hpp"
#include "nd/kernels/unary_kernel.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

// F: a callable taking the `Sources` rows (one or two) by value and
// returning an nd::array (a plain function pointer, or a closure that holds
// its state).
template <typename F, std::size_t Sources>
class dynamic_transformed_rows {
    static_assert(Sources == 1 || Sources == 2);

public:
    dynamic_transformed_rows(std::array<nd::array, Sources> sources, F function, icm::shape shape, std::uint8_t ndim,
                             nd::dtype d, std::uint64_t per = 1) noexcept(std::is_nothrow_move_constructible_v<F>)
        : sources_(std::move(sources))
        , function_(std::move(function))
        , shape_(std::move(shape))
        , ndim_(ndim)
        , dtype_(d)
        , per_(per == 0 ? 1 : per)
    {
    }

    // One extent: the (first) source's row count.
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

    nd::array subscript(std::uint64_t i) const { return row(i, std::make_index_sequence<Sources>{}); }

    // The walks own the source iterators (and through them the sources), so
    // their elements outlive this array.
    nd::iterator begin() const { return walk(false, std::make_index_sequence<Sources>{}); }
    nd::iterator end() const { return walk(true, std::make_index_sequence<Sources>{}); }

    [[nodiscard]] const nd::array& source() const noexcept { return sources_.front(); }
    [[nodiscard]] const F& function() const noexcept { return function_; }
    // The header learnt from row 0: its dtype, and 1 + its ndim.
    [[nodiscard]] std::uint8_t result_ndim() const noexcept { return ndim_; }
    [[nodiscard]] nd::dtype result_dtype() const noexcept { return dtype_; }

private:
    template <std::size_t... I>
    nd::array row(std::uint64_t i, std::index_sequence<I...>) const
    {
        return function_(sources_[I][i]...);
    }
    template <std::size_t... I>
    nd::iterator walk(bool at_end, std::index_sequence<I...>) const
    {
        return make_chained_iterator(function_, owning_iterator(sources_[I], at_end)...);
    }

    std::array<nd::array, Sources> sources_;
    F function_;
    icm::shape shape_;
    std::uint8_t ndim_;
    nd::dtype dtype_;
    std::uint64_t per_;
};

template <typename F>
using dynamic_transformed_array = dynamic_transformed_rows<F, 1>;
template <typename F>
using dynamic_transformed_array_2 = dynamic_transformed_rows<F, 2>;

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

// The transformed array over `sources` (moved in), as long as the first.
// Row 0 is transformed once to learn the dtype and ndim; a first source
// without rows gives dtype unknown and ndim 1, and so does a row 0 whose
// function throws an nd::exception other than nd::division_by_zero (the
// error arises again when that row is read). nd::division_by_zero and errors
// outside nd::exception pass on and no array is made. A null first source
// throws nd::invalid_operation "Null array", one without extents "Can't get
// size of scalar array.".
template <typename F, std::size_t Sources>
nd::array make_dynamic_transformed_rows(std::array<nd::array, Sources> sources, F function)
{
    const nd::array& first = sources.front();
    if (first.is_null()) {
        throw invalid_operation("Null array");
    }
    const std::uint64_t rows = first.size();
    std::uint8_t ndim = 1;
    nd::dtype d = dtype::unknown;
    std::uint64_t per = 1;
    if (rows != 0) {
        try {
            const nd::array probe = std::apply([&](const auto&... source) { return function(source[0]...); }, sources);
            d = probe.dtype();
            ndim = outer_ndim(probe.ndim());
            per = row_elements(probe);
        } catch (const division_by_zero&) {
            throw;
        } catch (const nd::exception&) {
            // Left to the read of row 0, which raises it again.
        }
    }
    return array::make_holder<dynamic_transformed_rows<F, Sources>>(
        ndim, d, array::flag_dynamic_shape, std::move(sources), std::move(function),
        icm::shape{static_cast<std::int64_t>(rows)}, ndim, d, per);
}

// The transformed array over `source`, row i being function(row i).
template <typename F>
nd::array make_dynamic_transformed_array(nd::array source, F function)
{
    return make_dynamic_transformed_rows(std::array<nd::array, 1>{std::move(source)}, std::move(function));
}

// The combined array over `left` and `right`, row i being function(row i of
// left, row i of right).
template <typename F>
nd::array make_dynamic_transformed_array_2(nd::array left, nd::array right, F function)
{
    return make_dynamic_transformed_rows(std::array<nd::array, 2>{std::move(left), std::move(right)},
                                         std::move(function));
}

} // namespace nd::impl
