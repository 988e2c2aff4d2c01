/*
 * Compares two arrays element by element for the six relations, all through one template that
 * takes the relation as a compile-time argument. The public functions hand their operands to
 * compare, which refuses null arrays, finds a common dtype and picks a path from it. Strings are
 * compared during the call by compare_texts, which recurses through the rows and gathers booleans;
 * objects and numbers go to make_binary_predicate with the matching element function. Equality
 * covers numbers, strings and objects, ordering covers numbers alone, and bytes are refused by
 * both.
 */
#include "nd/comparison.hpp"

#include <string_view>

#include "icm/vector.hpp"
#include "nd/comparison_ops.hpp"
#include "nd/dict.hpp"
#include "nd/dynamic_array.hpp"
#include "nd/eval.hpp"
#include "nd/exceptions.hpp"
#include "nd/kernels_dtype.hpp"
#include "nd/none_array.hpp"
#include "nd/vector_array.hpp"

namespace nd {

namespace {

enum class comparison { equal, not_equal, less, less_equal, greater, greater_equal };

// The relation is settled by if constexpr, so one return statement is instantiated and the result
// is a plain function pointer for T. The last branch takes whatever is left, so a new enumerator
// without its own branch would act as greater_equal.
template <comparison C, typename T>
constexpr auto element_function() noexcept
{
    if constexpr (C == comparison::equal)
        return &impl::element_equal<T>;
    else if constexpr (C == comparison::not_equal)
        return &impl::not_equal_op<T>;
    else if constexpr (C == comparison::less)
        return &impl::less_op<T>;
    else if constexpr (C == comparison::less_equal)
        return &impl::less_equal_op<T>;
    else if constexpr (C == comparison::greater)
        return &impl::element_greater<T>;
    else
        return &impl::element_greater_equal<T>;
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
    // Narrower unsigned types are left to promoted_dtype. With int8 -1 against uint64 5 the pair
    // is compared as -1 and 5 in int128, so the sign survives.
    if ((l == dtype::uint64 && is_signed_integer(r)) || (r == dtype::uint64 && is_signed_integer(l)))
        return dtype::int128;
    return promoted_dtype(l, r);
}

using text_function = bool (*)(std::string_view, std::string_view);

// Borrows the bytes: the view is valid while the array's data lives, so the caller keeps the
// array. The length is the byte count, so a zero byte inside a string takes part in the
// comparison.
std::string_view text_of(const array& materialised)
{
    const auto bytes = materialised.data();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The texts are viewed in place: inline strings live in the arrays held here.
bool compare_two_texts(const array& a, const array& b, text_function fn)
{
    const array x = a.is_contiguous() ? a : nd::eval(a);
    const array y = b.is_contiguous() ? b : nd::eval(b);
    return fn(text_of(x), text_of(y));
}

// Strings compared element by element: an operand of no dimensions is one
// string compared with every element of the other.
array compare_texts(const array& a, const array& b, text_function fn)
{
    if (a.is_null_value())
        return a;
    if (b.is_null_value())
        return impl::make_none_array(a.ndim(), dtype::boolean);
    if (a.ndim() == 0 && b.ndim() == 0)
        return array(compare_two_texts(a, b, fn));
    // An operand without dimensions skips this test because it is paired with each element of the
    // other. Rows with their own shapes are tested again when the recursion reaches them.
    if (a.ndim() != 0 && b.ndim() != 0 && !(a.shape() == b.shape()))
        throw invalid_operation("Can't apply operation on arrays with different shapes.");
    // Two operands without dimensions have returned above, so outer has at least one dimension and
    // sets the row count.
    const array& outer = a.ndim() != 0 ? a : b;
    const auto row = [](const array& x, std::uint64_t i) { return x.ndim() != 0 ? x[i] : x; };
    const std::uint64_t rows = outer.size();
    if (outer.is_dynamic() && outer.ndim() > 1) {
        // Ragged rows keep their own shapes in the result.
        icm::vector<array> parts;
        parts.reserve(rows);
        for (std::uint64_t i = 0; i < rows; ++i)
            parts.push_back(compare_texts(row(a, i), row(b, i), fn));
        return impl::make_dynamic_array(std::move(parts));
    }
    // Each row's booleans are added in row order, so a 2 by 3 outer gives two parts of three and a
    // flat list of six, which then takes the outer's shape.
    icm::vector<bool> flat;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const array part = compare_texts(row(a, i), row(b, i), fn);
        const std::uint64_t n = part.volume();
        for (std::uint64_t k = 0; k < n; ++k)
            flat.push_back(part.value<bool>(k));
    }
    icm::shape shape = outer.ndim() == 1 ? icm::shape{static_cast<std::int64_t>(rows)} : outer.shape();
    return impl::make_vector_array_with_shape<bool>(std::move(flat), std::move(shape));
}

template <comparison C>
array compare(array left, array right)
{
    constexpr bool equality = C == comparison::equal || C == comparison::not_equal;
    if (left.is_null() || right.is_null())
        throw invalid_operation("Null array");
    const dtype common = comparison_dtype(left.dtype(), right.dtype());
    switch (common) {
    case dtype::str:
        if constexpr (!equality) {
            throw non_numeric_dtype(dtype_name(common));
        } else {
            // A number or bytes never equals a string, whatever its bytes.
            for (const dtype d : {left.dtype(), right.dtype()}) {
                if (d != dtype::str)
                    throw non_comparable_dtype(dtype_name(d));
            }
            return compare_texts(left, right, element_function<C, std::string_view>());
        }
    case dtype::object:
        // Ordering is cut off at compile time, so the ordering element functions are not
        // instantiated for dict here.
        if constexpr (!equality)
            throw non_numeric_dtype(dtype_name(common));
        else
            return make_binary_predicate<dict>(std::move(left), std::move(right), element_function<C, dict>());
    case dtype::bytes:
        if constexpr (!equality)
            throw non_numeric_dtype(dtype_name(common));
        else
            throw non_comparable_dtype(dtype_name(common));
    default: break;
    }
    if (!is_numeric(common))
        throw unknown_dtype();
    return visit_dtype(common, [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        // The generic lambda may be compiled for dtypes whose T is no inline scalar; this branch
        // keeps make_binary_predicate out of those.
        if constexpr (!impl::inline_scalar<T>)
            throw unknown_dtype();
        else
            return make_binary_predicate<T>(std::move(left), std::move(right), element_function<C, T>());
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
