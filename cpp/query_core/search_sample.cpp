/*
 * Turns the constant argument of an order function into a callable that yields its value per
 * parameter set. The expression's tag is examined once, while the provider is built: literals and
 * arrays are converted then and captured, whereas a DATA call or a parameter captures a lookup
 * that runs at each call. An unsupported expression therefore throws during building, not at the
 * first call.
 */
#include "query_core/search_sample.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "nd/kinds/string_array.hpp"
#include "query_core/array_literal.hpp"
#include "query_core/exception.hpp"
#include "query_core/function_calls.hpp"

namespace sqx {

namespace {

search_sample_provider constant_provider(nd::array value)
{
    // Both call arguments are ignored, so every parameter set gets the same value.
    return [value = std::move(value)](const query_core::data_map&, std::int64_t) { return value; };
}

// An integer literal as an int32 scalar; one beyond int32 keeps its value
// as an int64 scalar instead of wrapping.
nd::array integer_scalar(std::int64_t value)
{
    // Both bounds are inclusive: 2147483647 still becomes an int32, 2147483648 an int64.
    if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()) {
        return nd::array(static_cast<std::int32_t>(value));
    }
    return nd::array(value);
}

} // namespace

search_sample_provider get_top_k_binary_function_search_sample(const query_core::expr& constant,
                                                               const nd::array& parameters)
{
    switch (constant.tag()) {
    case query_core::expr_tag::float_literal:
        // The literal is read as a double and narrowed, so digits beyond float32 precision are
        // lost.
        return constant_provider(nd::array(static_cast<float>(constant.get<double>())));
    case query_core::expr_tag::integer_literal: return constant_provider(integer_scalar(constant.get<std::int64_t>()));
    case query_core::expr_tag::boolean_literal: return constant_provider(nd::array(constant.get<bool>()));
    case query_core::expr_tag::string_literal:
        return constant_provider(nd::make_string_array(constant.get<std::string>()));
    case query_core::expr_tag::list:
        return constant_provider(impl::array_literal_to_array(constant.get<query_core::list_expr>()));
    case query_core::expr_tag::array_constant: return constant_provider(constant.get<nd::array>());
    case query_core::expr_tag::function:
        // The key is extracted here once; each call then only looks it up in the samples it is
        // given.
        if (impl::is_data_call(constant)) {
            return [lookup = impl::data_lookup(impl::data_call_key(constant.get<query_core::function_expr>()))](
                       const query_core::data_map& data, std::int64_t) { return lookup(data); };
        }
        // A function other than DATA leaves the switch and reaches the throw below.
        break;
    case query_core::expr_tag::parameter:
        // The only case in which the set number selects the value.
        return [value = impl::parameter_value_function(parameters, constant.get<query_core::parameter_expr>())](
                   const query_core::data_map&, std::int64_t set) { return value(set); };
    default: break;
    }
    throw query_core::exception("Expression is not const.");
}

} // namespace sqx
