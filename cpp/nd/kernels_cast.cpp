/*
 * Converts arrays between numeric dtypes lazily. The cast function settles the pairs that need no
 * conversion or allow none, then wraps the source in a cast_array that reads no element until
 * asked. Single reads go through element, which selects the source type on each call, while eval
 * and copy_data evaluate the source first and let convert_span select the type once for the whole
 * buffer. Both paths end in convert, which holds the conversion rules.
 */
#include "nd/kernels_cast.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include "icm/vector.hpp"
#include "nd/dict.hpp"
#include "nd/eval.hpp"
#include "nd/exceptions.hpp"
#include "nd/vector_array.hpp"

namespace nd {

namespace {

template <typename T>
constexpr bool is_f16 = std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;

// False for strings, dictionaries and byte spans, so that the dtype visitors below never compile a
// conversion for them; bool counts as numeric.
template <typename T>
constexpr bool is_numeric_element = !std::is_same_v<T, std::string_view> && !std::is_same_v<T, nd::dict> &&
                                    !std::is_same_v<T, std::span<const std::uint8_t>>;

// Limits of the integer element types (the standard library gives none for
// the 128-bit integer in strict mode).
template <typename To>
struct integer_limits {
    static constexpr To lowest = std::numeric_limits<To>::lowest();
    static constexpr To highest = std::numeric_limits<To>::max();
};

template <>
struct integer_limits<__int128> {
    // Computed unsigned because 2^127 does not fit the signed type. The lowest value is derived
    // from this one, so this declaration has to come first.
    static constexpr __int128 highest = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
    static constexpr __int128 lowest = -highest - 1;
};

// Floating-point to integer: toward zero, NaN to 0, saturating at the
// target's limits.
template <typename To>
To float_to_integer(double v)
{
    // NaN fails both comparisons below and would reach the final cast, which is undefined for it,
    // so it is handled first.
    if (std::isnan(v)) {
        return To{0};
    }
    constexpr double lowest = static_cast<double>(integer_limits<To>::lowest);
    constexpr double highest = static_cast<double>(integer_limits<To>::highest);
    if (v <= lowest) {
        return integer_limits<To>::lowest;
    }
    // For int64 the limit 2^63 - 1 becomes 2^63 as a double, so the test must be >= and not >: an
    // input of exactly 2^63 has to saturate here, as the cast below could not represent it. For
    // uint8, 300.0 gives 255 and 254.9 falls through to 254.
    if (v >= highest) {
        return integer_limits<To>::highest;
    }
    return static_cast<To>(v);
}

template <typename To, typename From>
To convert(From v)
{
    if constexpr (std::is_same_v<To, From>) {
        return v;
    } else if constexpr (is_f16<From>) {
        return convert<To>(v.to_float());
    } else if constexpr (std::is_same_v<To, bool>) {
        // Has to precede the floating-point to integer branch, which would truncate 0.5 to 0. Here
        // 0.5 gives true, and so does NaN, since it compares unequal to zero.
        return v != From{0};
    } else if constexpr (is_f16<To>) {
        return To(static_cast<float>(v));
    } else if constexpr (std::is_floating_point_v<To>) {
        return static_cast<To>(v);
    } else if constexpr (std::is_floating_point_v<From>) {
        return float_to_integer<To>(static_cast<double>(v));
    } else {
        // Between integers the value wraps to the target's width and does not saturate: 300 to
        // uint8 gives 44.
        return static_cast<To>(v);
    }
}

template <typename U, typename T>
U bits_of(T v)
{
    static_assert(sizeof(U) == sizeof(T));
    U bits;
    std::memcpy(&bits, &v, sizeof(U));
    return bits;
}

// The destination must have room for every whole source element; bytes after the last whole
// element are ignored. Elements are loaded with memcpy because the source bytes need not be
// aligned for their type.
template <typename To>
void convert_span(nd::dtype source_dtype, std::span<const std::uint8_t> bytes, To* destination)
{
    visit_dtype(source_dtype, [&](auto tag) {
        using From = typename decltype(tag)::type;
        if constexpr (!is_numeric_element<From>) {
            throw cannot_cast_dtype(dtype_name(source_dtype), dtype_name(dtype_of_v<To>));
        } else {
            // bool elements are read as their stored bytes.
            using stored = std::conditional_t<std::is_same_v<From, bool>, std::uint8_t, From>;
            const std::size_t n = bytes.size() / sizeof(From);
            for (std::size_t k = 0; k < n; ++k) {
                stored v;
                std::memcpy(&v, bytes.data() + k * sizeof(From), sizeof(From));
                if constexpr (std::is_same_v<From, bool>) {
                    destination[k] = convert<To>(v != 0);
                } else {
                    destination[k] = convert<To>(v);
                }
            }
        }
    });
}

std::size_t numeric_element_count(nd::dtype d, std::span<const std::uint8_t> bytes)
{
    return bytes.size() / dtype_size(d);
}

// The lazy conversion of every element of `source` to To.
template <typename To>
class cast_array {
public:
    explicit cast_array(nd::array source) noexcept : source_(std::move(source)) {}

    icm::shape shape() const { return source_.shape(); }

    template <typename U>
    U raw(std::uint64_t i) const
    {
        const To v = element(i);
        // A U of To's size receives the bit pattern, any other U the value: with To float, 1.0
        // read as a 32-bit integer gives 0x3F800000, but read as double gives 1.0.
        if constexpr (sizeof(U) == sizeof(To)) {
            return bits_of<U>(v);
        } else {
            return convert<U>(v);
        }
    }

    nd::array subscript(std::uint64_t i) const { return cast(source_[i], dtype_of_v<To>); }

    nd::array eval() const
    {
        const nd::array e = nd::eval(source_);
        const auto bytes = e.data();
        const std::size_t n = numeric_element_count(e.dtype(), bytes);
        icm::vector<To> values(n);
        convert_span<To>(e.dtype(), bytes, values.data());
        icm::shape s = e.shape();
        // One element without dimensions becomes a scalar, not a vector array with an empty shape.
        if (s.size() == 0 && n == 1) {
            return nd::array(values[0]);
        }
        return impl::make_vector_array_with_shape<To>(std::move(values), std::move(s));
    }

    void copy_data(std::span<std::uint8_t> destination) const
    {
        const nd::array e = nd::eval(source_);
        const auto bytes = e.data();
        const std::size_t n = numeric_element_count(e.dtype(), bytes);
        // convert_span writes through a To pointer, so the elements are built in aligned storage
        // and then copied as bytes.
        icm::vector<To> values(n);
        convert_span<To>(e.dtype(), bytes, values.data());
        std::memcpy(destination.data(), values.data(), n * sizeof(To));
    }

private:
    // Element i of the source read in its own type, then converted.
    To element(std::uint64_t i) const
    {
        return visit_dtype(source_.dtype(), [&](auto tag) -> To {
            using From = typename decltype(tag)::type;
            if constexpr (!is_numeric_element<From>) {
                throw cannot_cast_dtype(dtype_name(source_.dtype()), dtype_name(dtype_of_v<To>));
            } else {
                return convert<To>(source_.value<From>(i));
            }
        });
    }

    nd::array source_;
};

} // namespace

array cast(array a, nd::dtype target)
{
    const nd::dtype source = a.dtype();
    // Tested before the numeric check, so a string array cast to its own dtype is returned and not
    // refused.
    if (source == target) {
        return a;
    }
    if (!is_numeric(source) || !is_numeric(target)) {
        throw cannot_cast_dtype(dtype_name(source), dtype_name(target));
    }
    // The dimensions and flags are read before the array is moved into the holder below.
    const std::uint8_t ndim = a.ndim();
    const std::uint8_t flags =
        array::flag_lazy | array::flag_lazy_copy | (a.flags() & array::flag_dynamic_shape);
    return visit_dtype(target, [&](auto tag) -> array {
        using To = typename decltype(tag)::type;
        if constexpr (!is_numeric_element<To>) {
            throw cannot_cast_dtype(dtype_name(source), dtype_name(target));
        } else {
            return array::make_holder<cast_array<To>>(ndim, target, flags, std::move(a));
        }
    });
}

array cast(nd::dtype target, array a)
{
    return cast(std::move(a), target);
}

} // namespace nd
