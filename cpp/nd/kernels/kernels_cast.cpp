#include "nd/kernels/kernels_cast.hpp"

#include <span>
#include <string_view>
#include <type_traits>

#include "nd/kernels/unary_kernel.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

template <typename T>
constexpr bool is_numeric_element = !std::is_same_v<T, std::string_view> && !std::is_same_v<T, nd::dict> &&
                                    !std::is_same_v<T, std::span<const std::uint8_t>>;

} // namespace

array cast(array a, nd::dtype target)
{
    const nd::dtype source = a.dtype();
    if (source == target) {
        return a;
    }
    if (!is_numeric(source) || !is_numeric(target)) {
        if (is_non_numeric(source) || is_non_numeric(target) || source == dtype::unknown || target == dtype::unknown) {
            throw cannot_cast_dtype(dtype_name(source), dtype_name(target));
        }
        throw unknown_dtype();
    }
    return visit_dtype(source, [&](auto from_tag) -> array {
        using From = typename decltype(from_tag)::type;
        return visit_dtype(target, [&](auto to_tag) -> array {
            using To = typename decltype(to_tag)::type;
            if constexpr (!is_numeric_element<From> || !is_numeric_element<To> || std::is_same_v<From, To>) {
                throw cannot_cast_dtype(dtype_name(source), dtype_name(target));
            } else {
                return impl::unary_kernel_expression<From, To>::make(
                    std::move(a), &impl::unary_kernel_expression<From, To>::converted);
            }
        });
    });
}

array cast(nd::dtype target, array a)
{
    return cast(std::move(a), target);
}

} // namespace nd
