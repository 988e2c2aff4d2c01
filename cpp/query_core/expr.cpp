/*
 * Builds expression nodes by moving their parts into shared constant containers, and reads some of
 * those nodes back. Because the children are const and reference counted, a finished node can be
 * copied or placed under several parents without copying its subtree. The readers return
 * references into the tree instead of copies.
 */
#include "query_core/expr.hpp"

#include "query_core/exception.hpp"

namespace query_core {

// The argument type selects the variant alternative, which later decides which of the two argument
// readers accepts the call. The name is stored as given; no upper-casing happens here.
expr make_function(std::string name, expr_vector arguments)
{
    return function_expr{std::move(name), std::make_shared<const function_argument_list>(std::move(arguments))};
}

expr make_function(std::string name, expr_pair_vector arguments)
{
    return function_expr{std::move(name), std::make_shared<const function_argument_list>(std::move(arguments))};
}

expr make_unary(unary_op op, expr operand)
{
    return unary_expr{std::make_shared<const expr>(std::move(operand)), op};
}

expr make_binary(binary_op op, expr left, expr right)
{
    return binary_expr{std::make_shared<const std::pair<expr, expr>>(std::move(left), std::move(right)), op};
}

expr make_ternary(ternary_op op, expr value, expr lower, expr upper)
{
    return ternary_expr{std::make_shared<const std::array<expr, 3>>(
                            std::array<expr, 3>{std::move(value), std::move(lower), std::move(upper)}),
                        op};
}

expr make_list(expr_vector elements)
{
    return list_expr{std::make_shared<const expr_vector>(std::move(elements))};
}

expr make_index(expr operand, expr_vector indices)
{
    return index_expr{std::make_shared<const expr>(std::move(operand)),
                      std::make_shared<const expr_vector>(std::move(indices))};
}

expr make_key(expr operand, std::string key)
{
    return key_expr{std::make_shared<const expr>(std::move(operand)),
                    std::make_shared<const std::string>(std::move(key))};
}

expr make_dynamic_index(expr operand, expr index)
{
    return dynamic_index_expr{std::make_shared<const expr>(std::move(operand)),
                              std::make_shared<const expr>(std::move(index))};
}

// The three parts are stored in every case; a caller passes the empty expression for an omitted
// one.
expr make_slice(expr start, expr stop, expr step)
{
    return slice_expr{std::make_shared<const std::array<expr, 3>>(
        std::array<expr, 3>{std::move(start), std::move(stop), std::move(step)})};
}

const expr_vector& function_arguments(const function_expr& call)
{
    // std::get_if accepts a null pointer and returns null, so a call without an argument container
    // passes this test and is read as having no arguments below.
    if (const auto* list = std::get_if<expr_vector>(call.arguments.get())) {
        return *list;
    }
    if (call.arguments == nullptr) {
        // Static, so that the returned reference stays valid after the return.
        static const expr_vector none;
        return none;
    }
    throw exception("Function " + call.name + " has argument pairs, instead of a list of arguments");
}

// Unlike function_arguments, a null container is an error here and not an empty list.
const expr_pair_vector& function_argument_pairs(const function_expr& call)
{
    if (const auto* pairs = std::get_if<expr_pair_vector>(call.arguments.get())) {
        return *pairs;
    }
    throw exception("Function " + call.name + " has a list of arguments, instead of argument pairs");
}

// For x['k'][1] the walk goes from the index to the key to x; an expression without subscripts is
// returned itself. The reference points into e or its shared children, so it must not outlive
// them.
const expr& subscript_base(const expr& e) noexcept
{
    const expr* current = &e;
    for (;;) {
        if (const auto* index = current->get_if<index_expr>()) {
            current = index->operand.get();
        } else if (const auto* key = current->get_if<key_expr>()) {
            current = key->operand.get();
        } else if (const auto* dynamic = current->get_if<dynamic_index_expr>()) {
            current = dynamic->operand.get();
        } else {
            return *current;
        }
    }
}

} // namespace query_core
