#pragma once

// Equality and inequality of str operands, element by element and lazily:
// element i of the result compares the bytes of text i of each operand (an
// operand of no dimensions is one text compared with every element of the
// other). The holder is never written after construction and may be read
// from several threads.

#include <cstdint>
#include <string_view>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

using text_function = bool (*)(std::string_view, std::string_view);

class text_predicate_expression {
public:
    text_predicate_expression(nd::array l, nd::array r, text_function f) noexcept
        : left(std::move(l))
        , right(std::move(r))
        , fn(f)
    {
    }

    // The shape of the operand of more dimensions (the left one on a tie).
    icm::shape shape() const { return outer().shape(); }
    // Element i as 0 or 1 at any width; ragged operands count i across their
    // rows, so both are always read in the same row.
    template <typename U>
    U raw(std::uint64_t i) const;
    // The comparison of the operands' rows i (a text scalar keeps its side).
    nd::array subscript(std::uint64_t i) const;
    // A bool array of the result's shape; ragged rows keep their own shapes.
    nd::array eval() const;
    // Walks the rows of the operands with dimensions (a text scalar keeps its
    // side); the walk owns its operands, so it and its rows may outlive the
    // result array.
    nd::iterator begin() const { return walk(false); }
    nd::iterator end() const { return walk(true); }

    nd::array left;
    nd::array right;
    text_function fn;

private:
    const nd::array& outer() const noexcept { return right.ndim() > left.ndim() ? right : left; }
    // Both operands are texts or one-dimensional: element i is text i of each.
    bool flat() const noexcept { return left.ndim() <= 1 && right.ndim() <= 1; }
    bool element(std::uint64_t i) const;
    nd::iterator walk(bool at_end) const;
};

// The comparison of two str operands by `fn` (left text first). Two texts
// of no dimensions compare at once into a bool scalar; everything else is a
// lazy bool array of the operands' shape. Arrays of different shapes throw
// nd::invalid_operation "Can't apply operation on arrays with different
// shapes.". A null left value is returned as it is, a null right value
// gives a null bool value.
nd::array compare_texts(nd::array left, nd::array right, text_function fn);

} // namespace nd::impl
