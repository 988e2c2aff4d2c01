#pragma once

#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "icm/index_mapping.hpp"
#include "icm/shape.hpp"
#include "nd/kinds/slice_selectors.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"

namespace nd::impl {

using index_mappings = boost::container::small_vector<icm::index_mapping_t<long>, 4>;

// A fixed-shape source seen through one mapping per leading dimension (two
// or more): every read is translated into a read of the source. Header: the
// view's ndim, T's dtype, flags 0, shared holder.
template <typename T>
class strided_array {
public:
    strided_array(icm::shape shape, nd::array source, index_mappings mappings)
        : shape_(std::move(shape))
        , source_(std::move(source))
        , mappings_(std::move(mappings))
    {
    }

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t i) const;
    // Object views: checks the position, then throws nd::non_numeric_dtype
    // "object" (dictionaries come out through subscript).
    nd::dict dict_at(std::uint64_t i) const
        requires std::is_same_v<T, nd::dict>;
    nd::array subscript(std::uint64_t i) const;

    [[nodiscard]] const nd::array& source() const noexcept { return source_; }
    [[nodiscard]] const index_mappings& mappings() const noexcept { return mappings_; }

private:
    icm::shape shape_;
    nd::array source_;
    index_mappings mappings_;
};

// A dynamic-shape source: the first dimension is mapped up front, the other
// selectors are applied to each row, against that row's own extents.
// Header: the source's ndim and dtype, flags 0x01, shared holder.
class strided_dynamic_array {
public:
    strided_dynamic_array(nd::array source, icm::index_mapping_t<long> first_mapping,
                          dimension_selectors remaining_selectors);

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::array subscript(std::uint64_t i) const;

private:
    icm::shape shape_;
    nd::array source_;
    icm::index_mapping_t<long> first_mapping_;
    dimension_selectors remaining_selectors_;
};

// The view of source through the selectors, one per leading dimension: the
// source itself for none, the one-selector slicing for one, else a strided
// view. Throws nd::invalid_operation "Can't slice array with more
// dimensions", "Can't slice empty array.", "slice step cannot be zero", and
// nd::unknown_dtype.
nd::array make_strided_array(nd::array source, const dimension_selectors& selectors);

// The last step of make_strided_array for a fixed-shape source of T.
template <typename T>
nd::array make_strided_holder(nd::array source, index_mappings mappings);

// One selector applied to the first dimension: a row, a range of rows or a
// strided view. Throws nd::invalid_operation "Can't slice empty array." for
// a source without dimensions.
nd::array slice_first_dimension(nd::array source, const dimension_selector& selector);

} // namespace nd::impl
