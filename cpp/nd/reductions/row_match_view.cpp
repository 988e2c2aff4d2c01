/*
 * Implements a lazy view that tells, for each row of one array, whether it equals a target array.
 * make_row_match_view only stores the operands; the comparison runs when an element is read by
 * index, as a raw value or through an iterator, and each route ends in the row_match converter.
 */
#include "nd/reductions/row_match_view.hpp"

#include <type_traits>

#include "nd/kernels/comparison.hpp"
#include "nd/kernels/logical.hpp"
#include "nd/kernels/logical_expressions.hpp"

namespace nd::impl {

bool row_match::matches(const nd::array& row) const
{
    return nd::all(nd::equal(target, row));
}

template <typename F>
template <typename U>
U transformed_array<F>::raw(std::uint64_t i) const
{
    // Answers straight from the match, without building a scalar array first.
    if constexpr (std::is_same_v<U, std::uint8_t>) {
        return converter_.matches(source_[i]) ? 1 : 0;
    } else {
        // A one-dimensional shape gives w = 1, so i is the row and the offset is 0. With shape {3,
        // 4}, i = 6 would be row 1, offset 2.
        const std::int64_t inner = shape_.size() > 1 ? shape_.volume(1, shape_.size()) : 1;
        const auto w = static_cast<std::uint64_t>(inner > 0 ? inner : 1);
        return subscript(i / w).template value<U>(i % w);
    }
}

template <typename F>
nd::iterator transformed_array<F>::begin() const
{
    return nd::iterator::make(chained_iterator<F, nd::iterator>(converter_, source_.begin()));
}

template <typename F>
nd::iterator transformed_array<F>::end() const
{
    return nd::iterator::make(chained_iterator<F, nd::iterator>(converter_, source_.end()));
}

// The member templates are defined in this source file, so the instantiation other files link
// against has to be made here.
template class transformed_array<row_match>;
ND_RAW_READS(transformed_array<row_match>);

nd::array make_row_match_view(nd::array a, nd::array b)
{
    // Taken before a is moved into the holder.
    icm::shape shape{static_cast<std::int64_t>(a.size())};
    return nd::array::make_holder<transformed_array<row_match>>(1, nd::dtype::boolean, 0, std::move(a),
                                                                row_match{std::move(b)}, std::move(shape));
}

} // namespace nd::impl
