/*
 * Tests whether an array's elements survive a cast to an integer dtype, without casting them. Two
 * dispatches choose the work: the target dtype gives To, then the source dtype gives From, and
 * each pair compiles to either a plain return or a loop that stops at the first misfit. Dynamic
 * arrays recurse by row before the second dispatch. `cast_written` calls this ahead of its cast,
 * because afterwards the changed values could no longer be told from good ones.
 */
#include "morvenic_core/coercion/integer_range.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "base/int128_text.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic_core {

namespace {

// bool is left out although the standard counts it as integral; __int128 is named because
// std::is_integral may not cover it.
template <typename T>
constexpr bool is_integer = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, __int128>;

template <typename T>
constexpr bool is_floating =
    std::is_floating_point_v<T> || std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;

template <typename T>
constexpr __int128 highest()
{
    if constexpr (std::is_same_v<T, __int128>) {
        // The shift is done unsigned, since 2^127 does not fit in a signed __int128.
        return static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
    } else {
        return static_cast<__int128>(std::numeric_limits<T>::max());
    }
}

template <typename T>
constexpr __int128 lowest()
{
    if constexpr (std::is_same_v<T, __int128>) {
        return -highest<T>() - 1;
    } else {
        return static_cast<__int128>(std::numeric_limits<T>::lowest());
    }
}

// Whether every value of From is a value of To, so nothing needs reading.
template <typename From, typename To>
constexpr bool always_fits()
{
    if constexpr (std::is_same_v<From, bool>) {
        return true;
    } else if constexpr (is_integer<From>) {
        // From uint8 to int16 this holds (0 >= -32768, 255 <= 32767); from int8 to uint8 it fails
        // on -128, so those elements are read.
        return lowest<From>() >= lowest<To>() && highest<From>() <= highest<To>();
    } else {
        return false;
    }
}

template <typename From>
double as_double(From v)
{
    if constexpr (std::is_same_v<From, base::half> || std::is_same_v<From, base::bfloat16>) {
        return static_cast<double>(v.to_float());
    } else {
        return static_cast<double>(v);
    }
}

template <typename From>
std::string value_text(From v)
{
    if constexpr (is_integer<From>) {
        return base::int128_to_string(static_cast<__int128>(v));
    } else if constexpr (std::is_same_v<From, base::half> || std::is_same_v<From, base::bfloat16>) {
        return fmt::format("{}", v.to_float());
    } else {
        return fmt::format("{}", v);
    }
}

// The range of To for a whole floating-point value: at least the lowest
// value and below the highest plus one. Both bounds are powers of two (or
// zero), so doubles hold them exactly.
template <typename To>
struct floating_bounds {
    static constexpr double low = static_cast<double>(lowest<To>());
    // Halving first keeps the sum inside __int128 and avoids rounding the maximum itself: for
    // int8, 127 / 2 + 1 = 64, doubled to 128.
    static constexpr double end = static_cast<double>(highest<To>() / 2 + 1) * 2.0;
};

template <typename From, typename To>
bool fits(From v)
{
    if constexpr (is_floating<From>) {
        // NaN fails every comparison; an infinity is whole but out of range.
        const double d = as_double(v);
        // The upper bound is exclusive. For uint8, 255.0 passes, 255.5 fails the truncation test
        // and 256.0 fails the last one.
        return std::trunc(d) == d && d >= floating_bounds<To>::low && d < floating_bounds<To>::end;
    } else {
        const auto wide = static_cast<__int128>(v);
        return wide >= lowest<To>() && wide <= highest<To>();
    }
}

// One dispatch per array, then a plain loop over its elements.
template <typename From, typename To>
void check_elements(std::span<const std::uint8_t> bytes, nd::dtype target)
{
    const std::size_t n = bytes.size() / sizeof(From);
    const std::uint8_t* data = bytes.data();
    for (std::size_t k = 0; k < n; ++k) {
        From v;
        // Copying the bytes out avoids requiring that the buffer be aligned for From.
        std::memcpy(&v, data + k * sizeof(From), sizeof(From));
        if (!fits<From, To>(v)) {
            throw nd::exception(fmt::format("Value {} does not fit in {}", value_text(v), nd::dtype_name(target)));
        }
    }
}

template <typename To>
nd::array checked_as(nd::array value, nd::dtype target)
{
    if (value.is_null() || value.is_null_value()) {
        return value;
    }
    if (value.is_dynamic()) {
        const std::uint64_t rows = value.size();
        for (std::uint64_t i = 0; i < rows; ++i) {
            // Only the exception matters here: each row's result is dropped and the array goes
            // back as it came.
            static_cast<void>(checked_as<To>(value[i], target));
        }
        return value;
    }
    const nd::dtype source = value.dtype();
    if (!nd::is_numeric(source)) {
        return value;
    }
    return nd::visit_dtype(source, [&](auto tag) -> nd::array {
        using From = typename decltype(tag)::type;
        if constexpr (!is_integer<From> && !is_floating<From> && !std::is_same_v<From, bool>) {
            return value;
        } else if constexpr (always_fits<From, To>()) {
            return value;
        } else {
            // The rank test keeps scalars out of this shortcut, so their single element is still
            // read.
            if (value.ndim() >= 1 && value.size() == 0) {
                return value;
            }
            // The elements must exist as bytes before the loop can read them; returning the
            // evaluated array hands the caller the very values that were checked.
            nd::array evaluated = nd::eval(std::move(value));
            check_elements<From, To>(evaluated.data(), target);
            return evaluated;
        }
    });
}

} // namespace

nd::array integer_range_checked(nd::array value, nd::dtype target)
{
    if (!nd::is_numeric(target)) {
        return value;
    }
    return nd::visit_dtype(target, [&](auto tag) -> nd::array {
        using To = typename decltype(tag)::type;
        if constexpr (is_integer<To>) {
            return checked_as<To>(std::move(value), target);
        } else {
            return value;
        }
    });
}

} // namespace morvenic_core
