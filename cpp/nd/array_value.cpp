#include <bit>
#include <cmath>
#include <limits>

#include "nd/array.hpp"
#include "nd/dict.hpp"

namespace nd {

namespace {

// A floating value truncated toward zero into the integer type I, saturating
// at I's bounds; NaN gives 0.
template <typename I>
I truncate_saturating(double x) noexcept
{
    if (std::isnan(x))
        return 0;
    if (x <= static_cast<double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    if (x >= static_cast<double>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    return static_cast<I>(x);
}

// Truncation toward zero through an intermediate integer, then cut to T:
// a 32-bit intermediate for 8- and 16-bit results, a 64-bit one for 32-bit
// results, and for 64-bit results a signed (or, for unsigned results, an
// unsigned 64-bit one that takes 2^63 and above through the top bit).
template <typename T>
T floating_to_integer(double x) noexcept
{
    if constexpr (std::is_same_v<T, __int128>) {
        if (std::isnan(x))
            return 0;
        constexpr double limit = 1.7014118346046923e38; // 2^127
        if (x >= limit)
            return std::numeric_limits<__int128>::max();
        if (x <= -limit)
            return std::numeric_limits<__int128>::min();
        return static_cast<__int128>(x);
    } else if constexpr (sizeof(T) <= 2) {
        return static_cast<T>(truncate_saturating<std::int32_t>(x));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(truncate_saturating<std::int64_t>(x));
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(truncate_saturating<std::int64_t>(x));
    } else {
        constexpr double two_63 = 9223372036854775808.0;
        if (x >= two_63)
            return static_cast<T>(static_cast<std::uint64_t>(truncate_saturating<std::int64_t>(x - two_63)) |
                                  (std::uint64_t{1} << 63));
        return static_cast<T>(static_cast<std::uint64_t>(truncate_saturating<std::int64_t>(x)));
    }
}

template <typename T, typename S>
T convert(S source) noexcept
{
    if constexpr (std::is_same_v<T, bool>) {
        return source != 0;
    } else if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
        return T(static_cast<float>(source));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(source);
    } else if constexpr (std::is_floating_point_v<S>) {
        return floating_to_integer<T>(static_cast<double>(source));
    } else {
        return static_cast<T>(source);
    }
}

} // namespace

template <typename T>
T array::numeric_value(std::uint64_t i) const
{
    switch (dtype_) {
    case nd::dtype::boolean:
    case nd::dtype::uint8: return convert<T>(raw_u8(i));
    case nd::dtype::uint16: return convert<T>(raw_u16(i));
    case nd::dtype::uint32: return convert<T>(raw_u32(i));
    case nd::dtype::uint64: return convert<T>(raw_u64(i));
    case nd::dtype::int8: return convert<T>(static_cast<std::int8_t>(raw_u8(i)));
    case nd::dtype::int16: return convert<T>(static_cast<std::int16_t>(raw_u16(i)));
    case nd::dtype::int32: return convert<T>(static_cast<std::int32_t>(raw_u32(i)));
    case nd::dtype::int64: return convert<T>(static_cast<std::int64_t>(raw_u64(i)));
    case nd::dtype::float32: return convert<T>(std::bit_cast<float>(raw_u32(i)));
    case nd::dtype::float64: return convert<T>(std::bit_cast<double>(raw_u64(i)));
    case nd::dtype::bfloat16: return convert<T>(base::bfloat16::from_bits(raw_u16(i)).to_float());
    case nd::dtype::float16: return convert<T>(base::half::from_bits(raw_u16(i)).to_float());
    case nd::dtype::int128: return convert<T>(0);
    case nd::dtype::str:
    case nd::dtype::object:
    case nd::dtype::bytes: throw non_numeric_dtype(dtype_name(dtype_));
    default: throw unknown_dtype();
    }
}

template <typename T>
T array::value(std::uint64_t i) const
{
    if (is_dynamic()) {
        const auto rows = size();
        std::uint64_t offset = 0;
        for (std::uint64_t r = 0; r < rows; ++r) {
            const auto row = (*this)[r];
            const auto n = row.volume();
            if (i < offset + n)
                return row.value<T>(i - offset);
            offset += n;
        }
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(offset));
    }
    return numeric_value<T>(i);
}

template <>
nd::dict array::value<nd::dict>(std::uint64_t i) const
{
    if (is_contiguous() && dtype_ == nd::dtype::object && mode_ != storage_mode::null) {
        // The object layout of contiguous arrays: a run of dictionary handles.
        const auto handles = typed_data<nd::dict>();
        if (i >= handles.size())
            throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(handles.size()));
        return handles[i];
    }
    if (mode_ == storage_mode::inline_value)
        throw invalid_operation("Can't convert array value to dict.");
    if (is_dynamic()) {
        const auto rows = size();
        std::uint64_t offset = 0;
        for (std::uint64_t r = 0; r < rows; ++r) {
            const auto row = (*this)[r];
            const auto n = row.volume();
            if (i < offset + n)
                return row.value<nd::dict>(i - offset);
            offset += n;
        }
        throw index_out_of_bounds(static_cast<std::int64_t>(i), static_cast<std::int64_t>(offset));
    }
    return checked_holder().dict_at(i);
}

template bool array::value<bool>(std::uint64_t) const;
template std::uint8_t array::value<std::uint8_t>(std::uint64_t) const;
template std::uint16_t array::value<std::uint16_t>(std::uint64_t) const;
template std::uint32_t array::value<std::uint32_t>(std::uint64_t) const;
template std::uint64_t array::value<std::uint64_t>(std::uint64_t) const;
template std::int8_t array::value<std::int8_t>(std::uint64_t) const;
template std::int16_t array::value<std::int16_t>(std::uint64_t) const;
template std::int32_t array::value<std::int32_t>(std::uint64_t) const;
template std::int64_t array::value<std::int64_t>(std::uint64_t) const;
template __int128 array::value<__int128>(std::uint64_t) const;
template float array::value<float>(std::uint64_t) const;
template double array::value<double>(std::uint64_t) const;
template base::half array::value<base::half>(std::uint64_t) const;
template base::bfloat16 array::value<base::bfloat16>(std::uint64_t) const;

} // namespace nd
