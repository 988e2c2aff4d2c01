/*
 * Turns the ordering expression of a top-k request into a function name, a column and a query
 * value, carried with the request's limit, direction and search config.
 */
#include "query_core/order_similarity.hpp"

#include "query_core/expr.hpp"
#include "query_core/function_calls.hpp"

namespace sqx {

namespace {

// The column and query value of (<column>, <value>); nothing when the first
// is not a plain column.
void read_column_and_value(order_similarity& out, const query_core::expr& column, const query_core::expr& value,
                           const nd::array& parameters)
{
    if (column.tag() != query_core::expr_tag::column) {
        return;
    }
    out.column_name = column.get<query_core::column_expr>().name;
    out.query_value = get_top_k_binary_function_search_sample(value, parameters);
}

} // namespace

order_similarity parse_order_similarity(const query_core::top_k_request& request)
{
    order_similarity out;
    if (request.order.tag() != query_core::expr_tag::function) {
        return out;
    }
    const auto& call = request.order.get<query_core::function_expr>();
    out.function_name = impl::canonical_function_name(call);
    // Filled before the arguments are examined, so a call whose first operand is not a plain
    // column still returns these fields, without a column or query value.
    out.limit = request.limit;
    out.descending = request.descending;
    out.search_config = request.config;
    if (out.function_name == "L2_NORM") {
        impl::check_argument_count(out.function_name, call, 1);
        const auto& argument = query_core::function_arguments(call).front();
        // Here one argument holds both inputs: L2_NORM(col - v) yields column col and value v.
        // Only the left operand is tested, so L2_NORM(v - col) with a literal v yields neither.
        if (argument.tag() == query_core::expr_tag::binary) {
            const auto& difference = argument.get<query_core::binary_expr>();
            if (difference.op == query_core::binary_op::subtract) {
                read_column_and_value(out, difference.operands->first, difference.operands->second, request.parameters);
            }
        }
        return out;
    }
    // Any other function name takes this path; the count check must stay ahead of the indexing
    // below.
    impl::check_argument_count(out.function_name, call, 2);
    const auto& arguments = query_core::function_arguments(call);
    read_column_and_value(out, arguments[0], arguments[1], request.parameters);
    return out;
}

} // namespace sqx
