#pragma once

#include <cstdint>
#include <memory>

#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "nd/values/iterator.hpp"

namespace nd::impl {

// A list of arrays whose shapes may differ: one more dimension than its
// elements, whose own shape answers only the element count. Row i is a copy
// of element i (sharing its state). Flags 0x01. Rows at or beyond the count
// throw nd::index_out_of_bounds; raw reads are element 0 of row i converted
// by nd::array::value.
class dynamic_array {
public:
    using list_type = icm::vector<nd::array>;

    explicit dynamic_array(std::shared_ptr<const list_type> arrays) noexcept;

    icm::shape shape() const { return shape_; }
    template <typename U>
    U raw(std::uint64_t i) const;
    nd::iterator begin() const;
    nd::iterator end() const;
    nd::array subscript(std::uint64_t i) const;

    [[nodiscard]] const list_type& arrays() const noexcept { return *arrays_; }

private:
    const nd::array& row(std::uint64_t i) const;

    std::shared_ptr<const list_type> arrays_;
    icm::shape shape_;
};

// The rank of an array one dimension above elements of rank `inner`; an
// unknown rank (255) stays unknown instead of wrapping to 0.
constexpr std::uint8_t outer_ndim(std::uint8_t inner) noexcept
{
    return inner == 255 ? inner : static_cast<std::uint8_t>(inner + 1);
}

// Moves the list in. dtype and ndim come from the first element without the
// null-value flag (its ndim + 1), else from element 0; an empty list gives
// uint8 and ndim 1. Shared holder, flags 0x01.
nd::array make_dynamic_array(icm::vector<nd::array>&& arrays);

// The rows of an array of this kind, valid while the array lives; null for
// an array of any other kind. Lets a walk over the rows read them in place
// instead of copying one row array out per row.
const dynamic_array::list_type* rows_of_dynamic_array(const nd::array& a) noexcept;

} // namespace nd::impl
