/*
 * Presents one stored value as count equal rows: the factory moves the value into a shared holder,
 * and iterators carry a pointer to it and a position, so stepping touches no data.
 */
#include "nd/kinds/repeated_array.hpp"

#include "nd/kinds/dynamic_array.hpp"

namespace nd::impl {

dynamic_repeated_array::dynamic_repeated_array(nd::array value, std::size_t count)
    : value_(std::move(value))
    , shape_{static_cast<std::int64_t>(count)}
{
}

template <typename U>
U dynamic_repeated_array::raw(std::uint64_t) const
{
    return value_.value<U>(0);
}
ND_RAW_READS(dynamic_repeated_array);

nd::iterator dynamic_repeated_array::begin() const
{
    return nd::iterator::make(iterator(&value_, 0));
}

nd::iterator dynamic_repeated_array::end() const
{
    // With count 3 the iterators run from position 0 to 3; an empty shape gives end equal to
    // begin.
    const std::int64_t count = shape_.empty() ? 0 : shape_[0];
    return nd::iterator::make(iterator(&value_, count));
}

nd::array make_dynamic_repeated_array(nd::array value, std::size_t count)
{
    // The row iterators point at the value inside the shared holder.
    static_assert(!nd::array::concrete_holder_<dynamic_repeated_array>::fits_inline);
    // Taken while value is still whole, since the holder takes it over below.
    const auto d = value.dtype();
    const auto ndim = outer_ndim(value.ndim());
    return nd::array::make_holder<dynamic_repeated_array>(ndim, d, nd::array::flag_dynamic_shape, std::move(value),
                                                          count);
}

} // namespace nd::impl
