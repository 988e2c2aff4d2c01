/*
 * Visits the first key to pick the order_less overload for its type, then reads the second as that
 * type; equal JSON values tie.
 */
#include "sqx/flow/order_value.hpp"

#include "query_core/json_equal.hpp"

namespace sqx::impl {

bool order_less(const icm::const_json& a, const icm::const_json& b)
{
    return !json_equal(a, b) && json_less(a, b);
}

bool order_value_less(const order_value& a, const order_value& b)
{
    return std::visit(
        [&b](const auto& x) {
            using V = std::remove_cvref_t<decltype(x)>;
            return order_less(x, std::get<V>(b));
        },
        a);
}

} // namespace sqx::impl
