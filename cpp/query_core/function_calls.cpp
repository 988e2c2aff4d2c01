/*
 * Helps compile function calls: it normalises names, checks argument counts, and turns DATA calls
 * and parameter placeholders into functions that fetch their value later. A DATA call is first
 * recognised by is_data_call, then data_call_key makes the key that data_lookup binds. The
 * functions returned own what they captured, so they do not depend on the expression tree staying
 * alive.
 */
#include "query_core/function_calls.hpp"

#include <limits>
#include <optional>

#include "query_core/exception.hpp"

namespace sqx::impl {
namespace {

// The row of a DATA call: an integer literal, or one negated (a row counted
// from the end, as the referenced samples resolve it).
std::optional<std::int64_t> literal_row(const query_core::expr& e)
{
    if (e.tag() == query_core::expr_tag::integer_literal) {
        return e.get<std::int64_t>();
    }
    // One negation is accepted: -1 arrives as a negated literal 1 and gives row -1, while -(-1)
    // gives no row.
    const auto* unary = e.get_if<query_core::unary_expr>();
    if (unary != nullptr && unary->op == query_core::unary_op::negate &&
        unary->operand->tag() == query_core::expr_tag::integer_literal) {
        const std::int64_t v = unary->operand->get<std::int64_t>();
        // The smallest integer cannot be negated in 64 bits, so it counts as no literal row.
        if (v != std::numeric_limits<std::int64_t>::min()) {
            return -v;
        }
    }
    return std::nullopt;
}

} // namespace

std::string canonical_function_name(const query_core::function_expr& call)
{
    std::string name = call.name;
    // Changes ASCII letters alone, independent of the locale; other bytes stay as they are.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return name;
}

void check_argument_count(std::string_view name, const query_core::function_expr& call, std::int32_t expected)
{
    // Must come before the count, because function_arguments throws for a call with argument
    // pairs.
    if (expected == any_arity) {
        return;
    }
    const auto count = query_core::function_arguments(call).size();
    if (count != static_cast<std::size_t>(expected)) {
        throw query_core::expr_error("Function '" + std::string(name) + "' requires " + std::to_string(expected) +
                                     " arguments, but " + std::to_string(count) + " is provided.");
    }
}

bool is_data_call(const query_core::expr& e)
{
    const auto* call = e.get_if<query_core::function_expr>();
    if (call == nullptr || canonical_function_name(*call) != "DATA") {
        return false;
    }
    // A DATA call of another form, such as one whose row is computed, is answered with false and
    // not an error. The size is tested before either argument is read.
    const auto* arguments = std::get_if<query_core::expr_vector>(call->arguments.get());
    return arguments != nullptr && arguments->size() == 2 && (*arguments)[0].tag() == query_core::expr_tag::column &&
           literal_row((*arguments)[1]).has_value();
}

// Call it after is_data_call has accepted the call; with other arguments the accessors throw
// standard library exceptions. The column's table qualifier becomes the alias.
query_core::data_reference data_call_key(const query_core::function_expr& call)
{
    const auto& arguments = query_core::function_arguments(call);
    const auto& column = arguments.at(0).get<query_core::column_expr>();
    return query_core::data_reference{column.table, column.name, literal_row(arguments.at(1)).value()};
}

std::function<nd::array(const query_core::data_map&)> data_lookup(query_core::data_reference key)
{
    return [key = std::move(key)](const query_core::data_map& data) { return data.at(key); };
}

std::function<nd::array(std::int64_t)> parameter_value_function(const nd::array& parameters,
                                                                const query_core::parameter_expr& parameter)
{
    // Bounds are checked when the function runs, not when it is made. With the sets {1, 2} and {3,
    // 4}, parameter index 1 and set 0 give 2.
    return [parameters, position = parameter.index](std::int64_t set) {
        if (parameters.is_null() || set < 0 || static_cast<std::uint64_t>(set) >= parameters.size() || position < 0) {
            throw query_core::exception("Parameter index out of bounds.");
        }
        const nd::array entry = parameters[static_cast<std::uint64_t>(set)];
        if (static_cast<std::uint64_t>(position) >= entry.size()) {
            throw query_core::exception("Parameter index out of bounds.");
        }
        return entry[static_cast<std::uint64_t>(position)];
    };
}

} // namespace sqx::impl
