/*
 * Builds negation as a lazy wrapper chosen by the operand's dtype. An operand of dtype unknown is
 * wrapped with negate_sub_array, which calls negate again on each row, so the choice is repeated
 * once a row's own dtype is known.
 */
#include "nd/kernels/negate.hpp"

#include <type_traits>

#include "nd/kernels/dynamic_transformed_array.hpp"
#include "nd/kernels/unary_kernel.hpp"
#include "nd/kernels/unary_ops.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

array negate(array a)
{
    // Read before the operand is moved into a kernel below.
    const dtype d = a.dtype();
    if (d == dtype::unknown) {
        return impl::make_dynamic_transformed_array(std::move(a), &impl::negate_sub_array);
    }
    if (is_non_numeric(d)) {
        throw non_numeric_dtype(dtype_name(d));
    }
    return visit_dtype(d, [&](auto tag) -> array {
        using T = typename decltype(tag)::type;
        if constexpr (impl::inline_scalar<T>) {
            return make_unary_kernel<T>(std::move(a), &impl::negate_op<T>);
        } else {
            throw non_numeric_dtype(dtype_name(d));
        }
    });
}

dtype negation_dtype(dtype d) noexcept
{
    switch (d) {
    case dtype::boolean:
    // A bool shares int8 with uint8, since -true is -1 and needs a sign.
    case dtype::uint8: return dtype::int8;
    case dtype::uint16: return dtype::int16;
    case dtype::uint32: return dtype::int32;
    case dtype::uint64: return dtype::int64;
    default: return d;
    }
}

namespace impl {

array negate_sub_array(array a)
{
    array row = std::move(a);
    return nd::negate(std::move(row));
}

} // namespace impl

} // namespace nd
