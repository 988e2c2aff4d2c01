#include "nd/reductions/reductions.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "icm/vector.hpp"
#include "nd/kernels/arithmetic_ops.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

enum class reduction { amin, amax, sum, prod };

template <typename T>
constexpr bool is_f16 = std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>;

// The product of integers in their own dtype; a product that does not fit it
// is refused. The magnitude is carried in 128 unsigned bits with the sign
// apart, so every step is exact while the magnitude fits there. No factor but
// 0 makes a magnitude smaller, so one past 128 bits can only come back as 0;
// a change of sign can still bring a magnitude of 2^(bits - 1) back into a
// signed dtype (int8: 16 * 8 * -1 is -128).
template <typename T>
T checked_product(const T* x, std::size_t n)
{
    using U = unsigned __int128;
    constexpr bool is_signed = static_cast<T>(-1) < static_cast<T>(0);
    constexpr unsigned bits = sizeof(T) * 8;
    U magnitude = 1;
    bool negative = false;
    bool beyond = false;
    for (std::size_t k = 0; k < n; ++k) {
        const T v = x[k];
        if (v == 0) {
            return T{0};
        }
        U factor = static_cast<U>(v);
        if constexpr (is_signed) {
            if (v < 0) {
                negative = !negative;
                factor = U{0} - factor;
            }
        }
        beyond = beyond || __builtin_mul_overflow(magnitude, factor, &magnitude);
    }
    U largest;
    if constexpr (is_signed) {
        largest = (U{1} << (bits - 1)) - (negative ? 0 : 1);
    } else if constexpr (bits == 128) {
        largest = ~U{0};
    } else {
        largest = (U{1} << bits) - 1;
    }
    if (beyond || magnitude > largest) [[unlikely]] {
        impl::throw_overflow_of("PROD", dtype_name(dtype_of_v<T>),
                                beyond ? std::string() : (negative ? "-" : "") + impl::integer_text(magnitude));
    }
    return static_cast<T>(negative ? U{0} - magnitude : magnitude);
}

// The sum of integers in their own dtype; a total that does not fit it is
// refused. Up to 64 bits the total is exact in a 128-bit accumulator (n
// values of 64 bits cannot reach 2^127), so only the total is checked and a
// partial sum past the dtype that comes back does not fail. int128 checks
// every step.
template <typename T>
T checked_sum(const T* x, std::size_t n)
{
    if constexpr (std::is_same_v<T, __int128>) {
        T current = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (__builtin_add_overflow(current, x[k], &current)) [[unlikely]] {
                impl::throw_overflow_of("SUM", dtype_name(dtype_of_v<T>), "");
            }
        }
        return current;
    } else if constexpr (sizeof(T) <= 4) {
        // 2^32 values of 32 bits stay far inside 64 bits, and the loop
        // vectorises.
        using W = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
        W total = 0;
        for (std::size_t k = 0; k < n; ++k) {
            total += static_cast<W>(x[k]);
        }
        if (!impl::fits<T>(total)) [[unlikely]] {
            impl::throw_overflow_of("SUM", dtype_name(dtype_of_v<T>), impl::integer_text(static_cast<__int128>(total)));
        }
        return static_cast<T>(total);
    } else {
        using W = std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>;
        W total = 0;
        for (std::size_t k = 0; k < n; ++k) {
            total += static_cast<W>(x[k]);
        }
        if (!impl::fits<T>(total)) [[unlikely]] {
            impl::throw_overflow_of("SUM", dtype_name(dtype_of_v<T>), impl::integer_text(total));
        }
        return static_cast<T>(total);
    }
}

template <reduction R, typename T>
T fold(const T* x, std::size_t n)
{
    if constexpr (R == reduction::amin || R == reduction::amax) {
        if (n == 0) {
            return T{};
        }
        T current = x[0];
        for (std::size_t k = 1; k < n; ++k) {
            const T v = x[k];
            if constexpr (is_f16<T>) {
                const float c = current.to_float();
                const float f = v.to_float();
                if (R == reduction::amax ? c < f : f < c) {
                    current = v;
                }
            } else if constexpr (std::is_floating_point_v<T>) {
                // Written as a branch on the plain comparison: a NaN element
                // never replaces the current value, a NaN current value stays.
                if (R == reduction::amax ? current < v : v < current) {
                    current = v;
                }
            } else {
                current = R == reduction::amax ? (current < v ? v : current) : (v < current ? v : current);
            }
        }
        return current;
    } else {
        constexpr bool is_sum = R == reduction::sum;
        if constexpr (is_f16<T>) {
            T current(is_sum ? 0.0f : 1.0f);
            for (std::size_t k = 0; k < n; ++k) {
                const float c = current.to_float();
                const float f = x[k].to_float();
                current = T(is_sum ? c + f : c * f);
            }
            return current;
        } else if constexpr (std::is_floating_point_v<T>) {
            T current = is_sum ? T{0} : T{1};
            for (std::size_t k = 0; k < n; ++k) {
                current = is_sum ? current + x[k] : current * x[k];
            }
            return current;
        } else if constexpr (is_sum) {
            return checked_sum(x, n);
        } else {
            return checked_product(x, n);
        }
    }
}

// bool elements are stored bytes; any nonzero byte is true.
template <reduction R>
bool fold_bool(const std::uint8_t* x, std::size_t n) noexcept
{
    constexpr bool is_any = R == reduction::amax || R == reduction::sum;
    if (n == 0) {
        return R == reduction::prod;
    }
    bool seen = false;
    for (std::size_t k = 0; k < n; ++k) {
        seen |= (x[k] != 0) == is_any;
    }
    return is_any ? seen : !seen;
}

template <typename T>
double as_float64(T v) noexcept
{
    if constexpr (is_f16<T>) {
        return static_cast<double>(v.to_float());
    } else {
        return static_cast<double>(v);
    }
}

// Calls f with the element type of a numeric dtype; refuses the others.
template <typename F>
decltype(auto) visit_numeric(nd::dtype d, F&& f)
{
    if (to_code(d) > 16) {
        throw unknown_dtype();
    }
    if (is_non_numeric(d)) {
        throw non_numeric_dtype(dtype_name(d));
    }
    return visit_dtype(d, [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, nd::dict> ||
                      std::is_same_v<T, std::span<const std::uint8_t>>) {
            throw non_numeric_dtype(dtype_name(d));
        } else {
            return f(tag);
        }
    });
}

template <reduction R>
array reduce(array a)
{
    const array e = nd::eval(std::move(a));
    return visit_numeric(e.dtype(), [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        const auto bytes = e.data();
        if constexpr (std::is_same_v<T, bool>) {
            return array(fold_bool<R>(bytes.data(), bytes.size()));
        } else {
            const std::size_t n = bytes.size() / sizeof(T);
            // An inline scalar keeps its bytes inside the array value, where
            // they need not be aligned for T: fold a copy of them then.
            if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) != 0) {
                std::vector<T> aligned(n);
                std::memcpy(static_cast<void*>(aligned.data()), bytes.data(), n * sizeof(T));
                return array(fold<R, T>(aligned.data(), n));
            }
            return array(fold<R, T>(reinterpret_cast<const T*>(bytes.data()), n));
        }
    });
}

} // namespace

array amin(array a)
{
    return reduce<reduction::amin>(std::move(a));
}

array amax(array a)
{
    return reduce<reduction::amax>(std::move(a));
}

array sum(array a)
{
    return reduce<reduction::sum>(std::move(a));
}

array prod(array a)
{
    return reduce<reduction::prod>(std::move(a));
}

array avg(array a)
{
    const array e = nd::eval(std::move(a));
    return visit_numeric(e.dtype(), [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        const auto bytes = e.data();
        double total = 0.0;
        std::size_t n = 0;
        if constexpr (std::is_same_v<T, bool>) {
            n = bytes.size();
            for (std::size_t k = 0; k < n; ++k) {
                total += bytes[k] != 0 ? 1.0 : 0.0;
            }
        } else {
            icm::vector<T> copy;
            const auto values = aligned_elements(e, copy);
            n = values.size();
            for (std::size_t k = 0; k < n; ++k) {
                total += as_float64(values[k]);
            }
        }
        return array(n == 0 ? 0.0 : total / static_cast<double>(n));
    });
}

} // namespace nd
