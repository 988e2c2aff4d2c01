#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>

#include "distance/distance_kernels.hpp"
#include "icm/vector.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/kernels/arithmetic_ops.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/reductions/vector_functions.hpp"
#include "nd/values/eval.hpp"

namespace nd {

namespace {

[[noreturn]] void throw_different_lengths()
{
    throw invalid_operation("Can't compute dot product of different length arrays.");
}

// Operands without elements can have extents whose product no array holds
// (an [2^32, 0] by [0, 2^32] product has 2^64 entries): such a result is
// refused instead of being sized by a product that wrapped.
[[noreturn]] void throw_result_too_large()
{
    throw invalid_operation("The dot product's result has more elements than an array can hold.");
}

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t p = 0;
    if (__builtin_mul_overflow(a, b, &p) || p > static_cast<std::uint64_t>(INT64_MAX)) {
        throw_result_too_large();
    }
    return p;
}

std::uint64_t product_of(icm::shape::const_iterator first, icm::shape::const_iterator last)
{
    std::uint64_t p = 1;
    for (; first != last; ++first) {
        p = checked_product(p, static_cast<std::uint64_t>(*first));
    }
    return p;
}

// R (m × n) = A (m × k) · B (k × n), in the element type's own arithmetic
// (integers are computed exactly, below).
// The loop order i, l, j keeps the innermost loop a contiguous row update,
// which the compiler turns into packed instructions for the float types.
template <typename T>
void multiply_rows(const T* a, const T* b, T* r, std::uint64_t m, std::uint64_t k, std::uint64_t n)
{
    for (std::uint64_t i = 0; i < m; ++i) {
        T* row = r + i * n;
        for (std::uint64_t l = 0; l < k; ++l) {
            const T x = a[i * k + l];
            const T* column = b + l * n;
            for (std::uint64_t j = 0; j < n; ++j) {
                row[j] = impl::wrapping_add<T>(row[j], impl::wrapping_multiply<T>(x, column[j]));
            }
        }
    }
}

// The integer matrix product, exact: an entry that does not fit the element
// type is refused with "Integer overflow in DOT of {dtype}: {entry}". Each
// entry is summed in 128 bits: up to 64 bits every product is exact there and
// so is the running sum (it is refused without its value in the rare case that
// a partial sum passes 128 bits); int128 sums in its own width, each product
// and addition checked.
template <typename T>
void multiply_rows_exactly(const T* a, const T* b, T* r, std::uint64_t m, std::uint64_t k, std::uint64_t n)
{
    constexpr bool is_int128 = std::is_same_v<T, __int128>;
    using W = std::conditional_t<is_int128 || std::is_signed_v<T>, __int128, unsigned __int128>;
    const auto refuse = [](const std::string& entry) {
        impl::throw_overflow_of("DOT", dtype_name(dtype_of_v<T>), entry);
    };
    icm::vector<W> sums(n);
    for (std::uint64_t i = 0; i < m; ++i) {
        std::fill(sums.begin(), sums.end(), W{0});
        for (std::uint64_t l = 0; l < k; ++l) {
            const W x = static_cast<W>(a[i * k + l]);
            const T* column = b + l * n;
            for (std::uint64_t j = 0; j < n; ++j) {
                W p;
                if (__builtin_mul_overflow(x, static_cast<W>(column[j]), &p) ||
                    __builtin_add_overflow(sums[j], p, &sums[j])) [[unlikely]] {
                    refuse({});
                }
            }
        }
        T* row = r + i * n;
        for (std::uint64_t j = 0; j < n; ++j) {
            if constexpr (!is_int128) {
                if (!impl::fits<T>(sums[j])) [[unlikely]] {
                    refuse(impl::integer_text(sums[j]));
                }
            }
            row[j] = static_cast<T>(sums[j]);
        }
    }
}

// A float32 matrix against one column: each entry is the inner product of a
// row with the column, computed by the shared distance kernel the length
// selects (its fixed summation order).
void multiply_rows_by_column(const float* a, const float* b, float* r, std::uint64_t m, std::uint64_t k)
{
    const auto length = static_cast<std::int32_t>(k);
    const vdb_v3::distance_kernel inner = vdb_v3::select_inner_product(length);
    for (std::uint64_t i = 0; i < m; ++i) {
        r[i] = inner(a + i * k, b, length);
    }
}

template <typename T>
array product_array(const array& a, const array& b, std::uint64_t m, std::uint64_t k, std::uint64_t n,
                    icm::shape&& shape)
{
    icm::vector<T> r(checked_product(m, n), T{});
    icm::vector<T> a_copy;
    icm::vector<T> b_copy;
    const T* av = aligned_elements(a, a_copy).data();
    const T* bv = aligned_elements(b, b_copy).data();
    if constexpr (std::is_same_v<T, float>) {
        if (n == 1 && k <= static_cast<std::uint64_t>(INT32_MAX)) {
            multiply_rows_by_column(av, bv, r.data(), m, k);
            return impl::make_vector_array_with_shape(std::move(r), std::move(shape));
        }
    }
    if constexpr (impl::checked_integer<T>) {
        multiply_rows_exactly(av, bv, r.data(), m, k, n);
    } else {
        multiply_rows(av, bv, r.data(), m, k, n);
    }
    return impl::make_vector_array_with_shape(std::move(r), std::move(shape));
}

} // namespace

array dot(array a, array b)
{
    const icm::shape as = a.shape();
    const icm::shape bs = b.shape();
    if (bs.size() == 0) {
        if (as.size() == 0) {
            return multiply(std::move(a), std::move(b));
        }
        throw_different_lengths();
    }
    if (as.size() == 0 || as[as.size() - 1] != bs[0]) {
        throw_different_lengths();
    }

    const dtype c = promoted_dtype(a.dtype(), b.dtype());
    const array av = eval(cast(std::move(a), c));
    const array bv = eval(cast(std::move(b), c));

    const auto k = static_cast<std::uint64_t>(bs[0]);
    const std::uint64_t m = product_of(as.begin(), as.end() - 1);
    const std::uint64_t n = product_of(bs.begin() + 1, bs.end());
    icm::vector<std::int64_t> extents(as.begin(), as.end() - 1);
    extents.insert(extents.end(), bs.begin() + 1, bs.end());
    auto shape = icm::shape::from_extents(extents.data(), extents.size());

    return visit_dtype(c, [&]<typename T>(std::type_identity<T>) -> array {
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, nd::dict> ||
                      std::is_same_v<T, std::span<const std::uint8_t>>) {
            throw non_numeric_dtype(dtype_name(c));
        } else {
            return product_array<T>(av, bv, m, k, n, std::move(shape));
        }
    });
}

array cosine_similarity(array a, array b)
{
    array norms = multiply(l2_norm(a), l2_norm(b));
    if (norms.value<float>(0) == 0.0f) {
        return array(0.0f);
    }
    return divide(dot(std::move(a), std::move(b)), std::move(norms));
}

} // namespace nd
