// nd::all and nd::any of a whole array.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nd/kernels/logical.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

// Elements tested per block before the early exit is checked: small enough
// to stop soon after a deciding element, large enough that the test of one
// block is a branch-free loop the compiler vectorises.
constexpr std::size_t block = 256;

template <typename T>
bool is_zero(T v) noexcept
{
    if constexpr (std::is_same_v<T, base::half> || std::is_same_v<T, base::bfloat16>) {
        // +0 and -0 only: NaN and infinity keep exponent bits.
        return (v.bits() & 0x7FFFu) == 0;
    } else {
        return v == T{0};
    }
}

// With `want_zero`, whether some element is zero; otherwise whether some
// element is nonzero.
template <typename T, bool want_zero>
bool find_element(std::span<const std::uint8_t> bytes) noexcept
{
    using stored = std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>;
    const std::size_t n = bytes.size() / sizeof(stored);
    // An inline scalar keeps its bytes inside the array value, where they
    // need not be aligned for the element type: search a copy of them then.
    std::vector<stored> aligned;
    const auto* elements = reinterpret_cast<const stored*>(bytes.data());
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(stored) != 0) {
        aligned.resize(n);
        std::memcpy(static_cast<void*>(aligned.data()), bytes.data(), n * sizeof(stored));
        elements = aligned.data();
    }
    for (std::size_t start = 0; start < n; start += block) {
        const std::size_t stop = std::min(n, start + block);
        bool found = false;
        for (std::size_t k = start; k < stop; ++k) {
            found |= is_zero(elements[k]) == want_zero;
        }
        if (found) {
            return true;
        }
    }
    return false;
}

template <bool want_zero>
bool find_in_contiguous(const array& a)
{
    if (to_code(a.dtype()) > 16) {
        throw unknown_dtype();
    }
    if (is_non_numeric(a.dtype())) {
        throw non_numeric_dtype(dtype_name(a.dtype()));
    }
    const auto bytes = a.data();
    return visit_dtype(a.dtype(), [&](auto tag) -> bool {
        using T = typename decltype(tag)::type;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, nd::dict> ||
                      std::is_same_v<T, std::span<const std::uint8_t>>) {
            return false;
        } else {
            return find_element<T, want_zero>(bytes);
        }
    });
}

template <bool is_all>
bool truth(const array& a)
{
    if (a.is_null()) {
        throw invalid_operation("Null array");
    }
    if (a.is_null_value()) {
        return false;
    }
    if (a.is_contiguous()) {
        return is_all ? !find_in_contiguous<true>(a) : find_in_contiguous<false>(a);
    }
    if (a.is_dynamic()) {
        // Row by row: a flat read of a ragged array walks its rows from the
        // start each time, and a row may be a null value.
        const std::uint64_t rows = a.size();
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (truth<is_all>(a[r]) != is_all) {
                return !is_all;
            }
        }
        return is_all;
    }
    if (to_code(a.dtype()) > 16) {
        throw unknown_dtype();
    }
    if (is_non_numeric(a.dtype())) {
        throw non_numeric_dtype(dtype_name(a.dtype()));
    }
    const std::uint64_t n = a.volume();
    for (std::uint64_t k = 0; k < n; ++k) {
        if (a.value<bool>(k) != is_all) {
            return !is_all;
        }
    }
    return is_all;
}

} // namespace

bool all(const array& a)
{
    return truth<true>(a);
}

bool any(const array& a)
{
    return truth<false>(a);
}

} // namespace nd
