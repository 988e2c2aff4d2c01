#include "nd/kernels/comparison.hpp"

#include <string_view>

#include "nd/kernels/comparison_ops.hpp"
#include "nd/kernels/kernels_dtype.hpp"
#include "nd/kernels/text_comparison.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

enum class comparison { equal, not_equal, less, less_equal, greater, greater_equal };

template <comparison C, typename T>
constexpr auto element_function() noexcept
{
    if constexpr (C == comparison::equal) {
        return &impl::element_equal<T>;
    } else if constexpr (C == comparison::not_equal) {
        return &impl::not_equal_op<T>;
    } else if constexpr (C == comparison::less) {
        return &impl::less_op<T>;
    } else if constexpr (C == comparison::less_equal) {
        return &impl::less_equal_op<T>;
    } else if constexpr (C == comparison::greater) {
        return &impl::element_greater<T>;
    } else {
        return &impl::element_greater_equal<T>;
    }
}

constexpr bool is_signed_integer(dtype d) noexcept
{
    return d == dtype::int8 || d == dtype::int16 || d == dtype::int32 || d == dtype::int64;
}

// The dtype two operands are compared in: their common dtype, except that
// uint64 against a signed integer is compared in int128, which holds both
// exactly (float64 would make 2^63 equal 2^63 - 1).
dtype comparison_dtype(dtype l, dtype r) noexcept
{
    if ((l == dtype::uint64 && is_signed_integer(r)) || (r == dtype::uint64 && is_signed_integer(l))) {
        return dtype::int128;
    }
    return promoted_dtype(l, r);
}

template <comparison C>
array compare(array left, array right)
{
    constexpr bool equality = C == comparison::equal || C == comparison::not_equal;
    if (left.is_null() || right.is_null()) {
        throw invalid_operation("Null array");
    }
    const dtype common = comparison_dtype(left.dtype(), right.dtype());
    switch (common) {
    case dtype::str:
        if constexpr (!equality) {
            throw non_numeric_dtype(dtype_name(common));
        } else {
            // A number or bytes never equals a string, whatever its bytes.
            for (const dtype d : {left.dtype(), right.dtype()}) {
                if (d != dtype::str) {
                    throw non_comparable_dtype(dtype_name(d));
                }
            }
            return impl::compare_texts(std::move(left), std::move(right), element_function<C, std::string_view>());
        }
    case dtype::object:
        if constexpr (!equality) {
            throw non_numeric_dtype(dtype_name(common));
        } else {
            return make_binary_predicate<dict>(std::move(left), std::move(right), element_function<C, dict>());
        }
    case dtype::bytes:
        if constexpr (!equality) {
            throw non_numeric_dtype(dtype_name(common));
        } else {
            throw non_comparable_dtype(dtype_name(common));
        }
    default: break;
    }
    if (!is_numeric(common)) {
        throw unknown_dtype();
    }
    return visit_dtype(common, [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        if constexpr (!impl::inline_scalar<T>) {
            throw unknown_dtype();
        } else {
            return make_binary_predicate<T>(std::move(left), std::move(right), element_function<C, T>());
        }
    });
}

} // namespace

array equal(array left, array right)
{
    return compare<comparison::equal>(std::move(left), std::move(right));
}

array not_equal(array left, array right)
{
    return compare<comparison::not_equal>(std::move(left), std::move(right));
}

array less(array left, array right)
{
    return compare<comparison::less>(std::move(left), std::move(right));
}

array less_equal(array left, array right)
{
    return compare<comparison::less_equal>(std::move(left), std::move(right));
}

array greater(array left, array right)
{
    return compare<comparison::greater>(std::move(left), std::move(right));
}

array greater_equal(array left, array right)
{
    return compare<comparison::greater_equal>(std::move(left), std::move(right));
}

} // namespace nd
