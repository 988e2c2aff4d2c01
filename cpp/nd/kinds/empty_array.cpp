#include "nd/kinds/empty_array.hpp"

#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace impl {

namespace {

// The zero element of T read as an unsigned integer: 0 for numbers; str,
// object and bytes have no numeric reading.
template <typename T, typename W>
W zero_read()
{
    if constexpr (is_non_numeric(dtype_of_v<T>)) {
        throw non_numeric_dtype(dtype_name(dtype_of_v<T>));
    } else {
        return W{0};
    }
}

// The shape without its first extent.
icm::shape row_shape(const icm::shape& s)
{
    if (s.empty()) {
        throw invalid_operation("Can't subscript scalar array.");
    }
    return icm::shape::from_range(s.begin() + 1, s.end());
}

template <typename T>
array empty_row(const icm::shape& s)
{
    constexpr dtype d = dtype_of_v<T>;
    if constexpr (!std::is_same_v<T, std::span<const std::uint8_t>>) {
        if (s.size() == 1) {
            if constexpr (std::is_same_v<T, std::string_view>) {
                return make_string_array(std::string());
            } else if constexpr (std::is_same_v<T, nd::dict>) {
                return scalar_array::make_holder(nd::dict());
            } else {
                return array(T{});
            }
        }
    }
    auto rest = row_shape(s);
    const auto ndim = array::ndim_of(rest);
    return array::make_holder<empty_array<T>>(ndim, d, 0, std::move(rest));
}

// Rows [start, stop) of an empty array of shape `s`.
template <typename T>
array empty_rows(const icm::shape& s, std::uint64_t start, std::uint64_t stop)
{
    if (s.empty() || start > stop || stop > static_cast<std::uint64_t>(s[0])) {
        throw invalid_operation("range() is outside the array.");
    }
    std::vector<std::int64_t> extents(s.begin(), s.end());
    extents[0] = static_cast<std::int64_t>(stop - start);
    icm::shape rows(std::span<const std::int64_t>(extents.data(), extents.size()));
    const auto ndim = array::ndim_of(rows);
    return array::make_holder<empty_array<T>>(ndim, dtype_of_v<T>, 0, std::move(rows));
}

} // namespace

template <typename T>
array empty_array<T>::range(std::uint64_t start, std::uint64_t stop) const
{
    return empty_rows<T>(shape_, start, stop);
}

array empty_array<nd::dict>::range(std::uint64_t start, std::uint64_t stop) const
{
    return empty_rows<nd::dict>(shape_, start, stop);
}

template <typename T>
template <typename U>
U empty_array<T>::raw(std::uint64_t) const
{
    return zero_read<T, U>();
}

template <typename T>
array empty_array<T>::subscript(std::uint64_t) const
{
    return empty_row<T>(shape_);
}

template <typename U>
U empty_array<nd::dict>::raw(std::uint64_t) const
{
    return zero_read<nd::dict, U>();
}
ND_RAW_READS(empty_array<nd::dict>);

array empty_array<nd::dict>::subscript(std::uint64_t) const
{
    return empty_row<nd::dict>(shape_);
}

#define ND_EMPTY_INSTANCE(T)                                                                                           \
    template class empty_array<T>;                                                                                     \
    ND_RAW_READS(empty_array<T>);

ND_EMPTY_INSTANCE(bool)
ND_EMPTY_INSTANCE(std::uint8_t)
ND_EMPTY_INSTANCE(std::uint16_t)
ND_EMPTY_INSTANCE(std::uint32_t)
ND_EMPTY_INSTANCE(std::uint64_t)
ND_EMPTY_INSTANCE(std::int8_t)
ND_EMPTY_INSTANCE(std::int16_t)
ND_EMPTY_INSTANCE(std::int32_t)
ND_EMPTY_INSTANCE(std::int64_t)
ND_EMPTY_INSTANCE(float)
ND_EMPTY_INSTANCE(double)
ND_EMPTY_INSTANCE(base::bfloat16)
ND_EMPTY_INSTANCE(base::half)
ND_EMPTY_INSTANCE(__int128)
ND_EMPTY_INSTANCE(std::string_view)
ND_EMPTY_INSTANCE(std::span<const std::uint8_t>)

#undef ND_EMPTY_INSTANCE

namespace {

icm::shape shape_of_sample(const shape_list& shapes, std::uint64_t i)
{
    return shapes[i];
}

icm::shape shape_of_sample(const icm::shape_array<unsigned int>& shapes, std::uint64_t i)
{
    return shapes.shape_of(static_cast<unsigned int>(i));
}

} // namespace

template <typename S>
icm::shape empty_dynamic_multidimensional_array<S>::sample_shape(std::uint64_t i) const
{
    return shape_of_sample(*shapes_, i);
}

template <typename S>
template <typename U>
U empty_dynamic_multidimensional_array<S>::raw(std::uint64_t i) const
{
    return subscript(i).template value<U>(0);
}

template <typename S>
array empty_dynamic_multidimensional_array<S>::subscript(std::uint64_t i) const
{
    return make_empty_array(dtype_, sample_shape(i));
}

template class empty_dynamic_multidimensional_array<shape_list>;
template class empty_dynamic_multidimensional_array<icm::shape_array<unsigned int>>;
ND_RAW_READS(empty_dynamic_multidimensional_array<shape_list>);
ND_RAW_READS(empty_dynamic_multidimensional_array<icm::shape_array<unsigned int>>);

namespace {

// Sample counts are kept in 32 bits; larger runs are refused, not cut.
std::uint32_t checked_sample_count(std::uint64_t n)
{
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw invalid_operation(fmt::format("Too many samples for an empty array: {}.", n));
    }
    return static_cast<std::uint32_t>(n);
}

template <typename S>
array make_multidimensional(nd::dtype d, std::shared_ptr<const S> shapes, std::uint64_t count)
{
    const auto size = checked_sample_count(count);
    std::uint8_t ndim = 1;
    empty_dynamic_multidimensional_array<S> impl(std::move(shapes), size, d);
    if (size != 0) {
        ndim = static_cast<std::uint8_t>(1 + impl.sample_shape(0).size());
    }
    return array::make_holder<empty_dynamic_multidimensional_array<S>>(ndim, d, array::flag_dynamic_shape,
                                                                       std::move(impl));
}

} // namespace

array make_empty_multidimensional_array(nd::dtype d, std::shared_ptr<const icm::shape_array<unsigned int>> shapes)
{
    const auto count = shapes->sample_count();
    return make_multidimensional(d, std::move(shapes), count);
}

} // namespace impl

array make_empty_multidimensional_array(nd::dtype d, shape_list&& shapes)
{
    auto shared = std::make_shared<const shape_list>(std::move(shapes));
    shapes.clear();
    const auto count = shared->size();
    return impl::make_multidimensional(d, std::move(shared), count);
}

} // namespace nd
