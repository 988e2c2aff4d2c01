#pragma once

// The holders of the lazy two-operand kernels: arithmetic (`predicate`
// false: the element function returns T, the kernel's dtype is T's) and
// comparisons (`predicate` true: it returns bool, the dtype is bool). Each
// keeps both operands as they were given (their own dtypes; elements are
// converted to T when read) and the element function. Built once by nd::make_binary_kernel, never
// changed afterwards, and shared by every copy of the kernel array, so they
// may be read from any thread.
//
// Reads: the raw read of the result's width computes the element; the other
// widths (every width for int128) read the same element converted to the
// unsigned type of that width, as nd::array::value converts it. Kernels over
// a ragged operand count a flat index across their own rows, so both
// operands are always read in the same row.
// eval() materialises the operands (left first) and runs one typed loop;
// subscript(i) is the kernel over the operands' rows i (the scalar keeps its
// side); begin()/end() walk the operands in step and build each element with
// the kernel factory when it is dereferenced (see nd/kernel_iterator.hpp).
// The iterators and their elements own what they refer to, so they stay
// valid after the kernel array is released.
// nonzero() of a comparison over operands without ragged rows packs the
// truth of each element straight into the bit words, a block of operand
// elements at a time, as nd::nonzero packs the evaluated kernel. It refuses
// with nd::invalid_operation (so that nd::nonzero walks the elements
// instead) kernels of more than one dimension and operands the typed loop
// cannot read; nd::division_by_zero passes through.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "icm/bit_vector.hpp"
#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

// The fields every holder below keeps, set once by the factory: both
// operands as they were given and the element function (left element
// first).
template <typename T, bool predicate>
struct binary_operands {
    using op_type = std::conditional_t<predicate, bool, T> (*)(T, T);

    binary_operands(nd::array l, nd::array r, op_type f) noexcept : left(std::move(l)), right(std::move(r)), op(f) {}

    // What the iterators of the two-array holders apply to each pair of
    // operand elements: the kernel factory over (left element, right
    // element, f).
    static auto converter(op_type f);

    nd::array left;
    nd::array right;
    op_type op;
};

// Two arrays of equal shape; `dynamic` when exactly one of them has a
// dynamic shape.
template <typename T, bool dynamic, bool predicate>
class binary_kernel_expression : public binary_operands<T, predicate> {
    using base = binary_operands<T, predicate>;

public:
    using base::base;
    using base::converter;
    using base::left;
    using base::op;
    using base::right;
    using typename base::op_type;

    icm::shape shape() const { return left.shape(); }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::array subscript(std::uint64_t i) const;
    nd::array eval() const;
    nd::iterator begin() const;
    nd::iterator end() const;
    void nonzero(icm::bit_vector_view view) const
        requires(predicate && !dynamic && !std::is_same_v<T, nd::dict>);
};

// An array and a scalar (an array of no dimensions) on the left when
// `scalar_left`, else on the right; `dynamic` when the array operand has a
// dynamic shape.
template <typename T, bool dynamic, bool scalar_left, bool predicate>
class binary_kernel_expression_scalar : public binary_operands<T, predicate> {
    using base = binary_operands<T, predicate>;

public:
    using base::base;
    using base::left;
    using base::op;
    using base::right;
    using typename base::op_type;

    icm::shape shape() const { return array_operand().shape(); }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::array subscript(std::uint64_t i) const;
    nd::array eval() const;
    nd::iterator begin() const;
    nd::iterator end() const;
    void nonzero(icm::bit_vector_view view) const
        requires(predicate && !dynamic && !std::is_same_v<T, nd::dict>);

    // What the iterators apply to each element of the array operand: the
    // kernel factory over the element and a fresh copy of `scalar`, on the
    // kernel's side.
    static auto converter(op_type f, nd::array scalar);

private:
    const nd::array& array_operand() const noexcept { return scalar_left ? right : left; }
    const nd::array& scalar_operand() const noexcept { return scalar_left ? left : right; }
};

// Two arrays that both have dynamic shapes. Not lazy: nd::eval assembles it
// from its rows, so it has no eval() of its own.
template <typename T, bool predicate>
class full_dynamic_binary_kernel_expression : public binary_operands<T, predicate> {
    using base = binary_operands<T, predicate>;

public:
    using base::base;
    using base::converter;
    using base::left;
    using base::op;
    using base::right;
    using typename base::op_type;

    icm::shape shape() const { return left.shape(); }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::array subscript(std::uint64_t i) const;
    // The factory admits only operands of equal shapes, so both walks have
    // as many rows (the shape that merely marks a dynamic extent cannot be
    // walked at all).
    nd::iterator begin() const;
    nd::iterator end() const;
};

} // namespace nd::impl
