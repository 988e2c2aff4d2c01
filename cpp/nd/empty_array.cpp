/*
 * Serves arrays that have a shape but store no elements, answering reads and subscripts from the
 * shape alone. empty_array keeps one shape: its raw reads give 0, or throw for dtypes that are not
 * numeric, and each subscript drops the first extent until a single zero element is left.
 * empty_dynamic_multidimensional_array keeps a shared list of shapes, one per sample, and builds
 * an empty array of the sample's shape whenever one is taken. The makers at the end check the
 * sample count, learn the ndim from sample 0 and wrap the holder.
 */
#include "nd/empty_array.hpp"

#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "nd/array_makers.hpp"
#include "nd/exceptions.hpp"
#include "nd/scalar_array.hpp"
#include "nd/string_array.hpp"

namespace nd {

namespace impl {

namespace {

// The zero element of T read as an unsigned integer: 0 for numbers; str,
// object and bytes have no numeric reading.
template <typename T, typename W>
W zero_read()
{
    // Zero has the same all-zero bits in the integer and floating types here, so one W{0} serves
    // whichever width is read.
    if constexpr (is_non_numeric(dtype_of_v<T>))
        throw non_numeric_dtype(dtype_name(dtype_of_v<T>));
    else
        return W{0};
}

// The shape without its first extent.
icm::shape row_shape(const icm::shape& s)
{
    if (s.empty())
        throw invalid_operation("Can't subscript scalar array.");
    return icm::shape::from_range(s.begin() + 1, s.end());
}

template <typename T>
array empty_row(const icm::shape& s)
{
    constexpr dtype d = dtype_of_v<T>;
    // Bytes skip the single-element branch: from shape {4} a bytes row is an empty_array of no
    // dimensions, and a further subscript throws in row_shape. For the other types shape {2, 3}
    // gives a row of shape {3}, then one zero element: T{} for numbers, an empty string or an
    // empty dict.
    if constexpr (!std::is_same_v<T, std::span<const std::uint8_t>>) {
        if (s.size() == 1) {
            if constexpr (std::is_same_v<T, std::string_view>)
                return make_string_array(std::string());
            else if constexpr (std::is_same_v<T, nd::dict>)
                return scalar_array::make_holder(nd::dict());
            else
                return array(T{});
        }
    }
    auto rest = row_shape(s);
    // Worked out before the shape is moved into the holder, since the arguments of one call have
    // no fixed order.
    const auto ndim = array::ndim_of(rest);
    return array::make_holder<empty_array<T>>(ndim, d, 0, std::move(rest));
}

} // namespace

template <typename T>
std::uint8_t empty_array<T>::raw_u8(std::uint64_t) const
{
    return zero_read<T, std::uint8_t>();
}

template <typename T>
std::uint16_t empty_array<T>::raw_u16(std::uint64_t) const
{
    return zero_read<T, std::uint16_t>();
}

template <typename T>
std::uint32_t empty_array<T>::raw_u32(std::uint64_t) const
{
    return zero_read<T, std::uint32_t>();
}

template <typename T>
std::uint64_t empty_array<T>::raw_u64(std::uint64_t) const
{
    return zero_read<T, std::uint64_t>();
}

template <typename T>
array empty_array<T>::subscript(std::uint64_t) const
{
    return empty_row<T>(shape_);
}

// empty_array<nd::dict> is a specialisation of its own, so its members are defined without a
// template header and it has no line in the instantiations below. Its raw reads throw
// non_numeric_dtype.
std::uint8_t empty_array<nd::dict>::raw_u8(std::uint64_t) const { return zero_read<nd::dict, std::uint8_t>(); }
std::uint16_t empty_array<nd::dict>::raw_u16(std::uint64_t) const { return zero_read<nd::dict, std::uint16_t>(); }
std::uint32_t empty_array<nd::dict>::raw_u32(std::uint64_t) const { return zero_read<nd::dict, std::uint32_t>(); }
std::uint64_t empty_array<nd::dict>::raw_u64(std::uint64_t) const { return zero_read<nd::dict, std::uint64_t>(); }
array empty_array<nd::dict>::subscript(std::uint64_t) const { return empty_row<nd::dict>(shape_); }

// The member bodies live in this source file, so an element type without a line here would fail to
// link where they are used.
template class empty_array<bool>;
template class empty_array<std::uint8_t>;
template class empty_array<std::uint16_t>;
template class empty_array<std::uint32_t>;
template class empty_array<std::uint64_t>;
template class empty_array<std::int8_t>;
template class empty_array<std::int16_t>;
template class empty_array<std::int32_t>;
template class empty_array<std::int64_t>;
template class empty_array<float>;
template class empty_array<double>;
template class empty_array<base::bfloat16>;
template class empty_array<base::half>;
template class empty_array<__int128>;
template class empty_array<std::string_view>;
template class empty_array<std::span<const std::uint8_t>>;

namespace {

icm::shape shape_of_sample(const shape_list& shapes, std::uint64_t i) { return shapes[i]; }

icm::shape shape_of_sample(const icm::shape_array<unsigned int>& shapes, std::uint64_t i)
{
    // The cast loses nothing below the sample count, which checked_sample_count holds to 32 bits.
    return shapes.shape_of(static_cast<unsigned int>(i));
}

} // namespace

template <typename S>
icm::shape empty_dynamic_multidimensional_array<S>::sample_shape(std::uint64_t i) const
{
    return shape_of_sample(*shapes_, i);
}

// The four raw reads take i as a sample number, build that sample's empty array and read its
// element 0, converted to the width asked for.
template <typename S>
std::uint8_t empty_dynamic_multidimensional_array<S>::raw_u8(std::uint64_t i) const
{
    return subscript(i).template value<std::uint8_t>(0);
}

template <typename S>
std::uint16_t empty_dynamic_multidimensional_array<S>::raw_u16(std::uint64_t i) const
{
    return subscript(i).template value<std::uint16_t>(0);
}

template <typename S>
std::uint32_t empty_dynamic_multidimensional_array<S>::raw_u32(std::uint64_t i) const
{
    return subscript(i).template value<std::uint32_t>(0);
}

template <typename S>
std::uint64_t empty_dynamic_multidimensional_array<S>::raw_u64(std::uint64_t i) const
{
    return subscript(i).template value<std::uint64_t>(0);
}

template <typename S>
array empty_dynamic_multidimensional_array<S>::subscript(std::uint64_t i) const
{
    return make_empty_array(dtype_, sample_shape(i));
}

template class empty_dynamic_multidimensional_array<shape_list>;
template class empty_dynamic_multidimensional_array<icm::shape_array<unsigned int>>;

namespace {

// Sample counts are kept in 32 bits; larger runs are refused, not cut.
std::uint32_t checked_sample_count(std::uint64_t n)
{
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw invalid_operation(fmt::format("Too many samples for an empty array: {}.", n));
    return static_cast<std::uint32_t>(n);
}

template <typename S>
array make_multidimensional(nd::dtype d, std::shared_ptr<const S> shapes, std::uint64_t count)
{
    const auto size = checked_sample_count(count);
    std::uint8_t ndim = 1;
    // The list moves into the holder first and sample 0 is then read through it, before the holder
    // itself is moved. Samples of shape {3, 4} give ndim 3; without samples it stays 1.
    empty_dynamic_multidimensional_array<S> impl(std::move(shapes), size, d);
    if (size != 0)
        ndim = static_cast<std::uint8_t>(1 + impl.sample_shape(0).size());
    return array::make_holder<empty_dynamic_multidimensional_array<S>>(ndim, d, array::flag_dynamic_shape,
                                                                       std::move(impl));
}

} // namespace

array make_empty_multidimensional_array(nd::dtype d, std::shared_ptr<const icm::shape_array<unsigned int>> shapes)
{
    // Taken before the move below leaves shapes empty; shapes must not be null.
    const auto count = shapes->sample_count();
    return make_multidimensional(d, std::move(shapes), count);
}

} // namespace impl

array make_empty_multidimensional_array(nd::dtype d, shape_list&& shapes)
{
    auto shared = std::make_shared<const shape_list>(std::move(shapes));
    // The caller's list is cleared whatever the move left in it, so the count has to come from the
    // shared list: shapes.size() would be 0 from here on.
    shapes.clear();
    const auto count = shared->size();
    return impl::make_multidimensional(d, std::move(shared), count);
}

} // namespace nd
