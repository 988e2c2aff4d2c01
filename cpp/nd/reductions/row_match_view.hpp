#pragma once

#include <cstdint>

#include "icm/shape.hpp"
#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

// The converter of the row-match view: a row becomes true when it equals
// `target` in every element.
struct row_match {
    nd::array target;

    [[nodiscard]] bool matches(const nd::array& row) const;
    // The row value as an inline bool scalar.
    nd::array operator()(const nd::array& row) const { return nd::array(matches(row)); }
};

// A lazy bool array with one element per row of `source`, the converter
// applied to that row. Nothing is cached: every read converts its row again.
// It has no data(), eval() or range(); copies share one immutable holder.
template <typename F>
class transformed_array {
public:
    transformed_array(nd::array source, F converter, icm::shape shape)
        : source_(std::move(source))
        , converter_(std::move(converter))
        , shape_(std::move(shape))
    {
    }

    icm::shape shape() const { return shape_; }
    // The byte read is the row value itself; wider reads widen it (rows past
    // the first dimension's inner volume map as a flat index would).
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::array subscript(std::uint64_t i) const { return converter_(source_[i]); }
    nd::iterator begin() const;
    nd::iterator end() const;

private:
    nd::array source_;
    F converter_;
    icm::shape shape_;
};

// The row-match view of b over the rows of a: shape {rows of a}, dtype bool,
// ndim 1, no flags.
nd::array make_row_match_view(nd::array a, nd::array b);

} // namespace nd::impl
