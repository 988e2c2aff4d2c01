/*
 * Rewrites the parser's expression tree as a query_core::expr and refuses SQL it does not support
 * with a parser_error. convert_expr dispatches on the node kind and hands operators, function
 * calls and lists to helpers, which call it again for their operands, so the conversion is one
 * recursion down the tree. A thread-local counter, raised and lowered by a guard in convert_expr,
 * bounds the depth of that recursion. Null nodes become empty expressions, so optional parts need
 * no separate handling.
 */
#include <cstdint>
#include <string>

#include "sqx/compile/exception.hpp"
#include "sqx/compile/parsing_helpers.hpp"

namespace sqx::impl::parsing_helpers {
namespace {

using query_core::binary_op;
using query_core::expr;
using query_core::expr_vector;

// Being noreturn, it can end a switch case without a break or return, and control does not fall
// into the next case.
[[noreturn]] void refuse(const char* message)
{
    throw parser_error(message);
}

// Expressions nest on this thread's conversion. The parser takes a chain of
// left-associative operators (a AND b AND c ..., a + b + c ...) at any
// length, one level per term; every later pass walks the compiled tree by
// recursion, so the nesting is bounded here, once, before any of them runs.
thread_local std::int32_t conversion_depth = 0;

// Holds one level of depth for as long as it lives, so the counter falls again on a return and on
// a thrown error alike. Copying is deleted because a copy would lower the counter a second time
// for a single raise.
class nesting_guard {
public:
    nesting_guard()
    {
        // Tested before the increment, because a constructor that throws gets no destructor call:
        // a count raised first would stay raised on this thread for later statements. If the bound
        // were 3, levels 1 to 3 would pass and the fourth would throw with the counter still at 3.
        if (conversion_depth >= max_expression_depth) {
            throw parser_error("The expression nests more than " + std::to_string(max_expression_depth) +
                               " levels deep; a long AND or OR chain can be written as IN (...).");
        }
        ++conversion_depth;
    }
    ~nesting_guard() { --conversion_depth; }
    nesting_guard(const nesting_guard&) = delete;
    nesting_guard& operator=(const nesting_guard&) = delete;
};

// A number literal (not TRUE or FALSE), or null.
const hsql::Expr* number_literal(const hsql::Expr* node) noexcept
{
    if (node == nullptr) {
        return nullptr;
    }
    // TRUE and FALSE are int_literal nodes with is_bool set. Accepting them here would turn them
    // into integers inside lists, while convert_expr makes bools of them.
    const bool number =
        node->kind == hsql::ExprKind::float_literal || (node->kind == hsql::ExprKind::int_literal && !node->is_bool);
    return number ? node : nullptr;
}

// Expects a node that number_literal accepted: whatever is not a float literal is read through
// int_value.
expr number_value(const hsql::Expr& literal)
{
    return literal.kind == hsql::ExprKind::float_literal ? expr(literal.float_value)
                                                         : expr(std::int64_t{literal.int_value});
}

// The expression of a list element that is a number literal or a negation
// of one, made as convert_expr makes it; empty for any other element. A
// vector literal is hundreds of these.
expr converted_number(const hsql::Expr* item)
{
    if (const hsql::Expr* literal = number_literal(item)) {
        return number_value(*literal);
    }
    if (item != nullptr && item->kind == hsql::ExprKind::operator_ && item->op == hsql::OperatorKind::negate) {
        // Looks through one negation. -5 becomes a negate over 5, not a literal -5, and a double
        // negation is left to convert_expr.
        if (const hsql::Expr* literal = number_literal(item->first)) {
            return query_core::make_unary(query_core::unary_op::negate, number_value(*literal));
        }
    }
    return expr();
}

// A null list and an empty one both give an empty vector. A null element stays in its place as an
// empty expression, so positions match the written list.
expr_vector convert_list(const std::vector<hsql::Expr*>* list)
{
    expr_vector out;
    if (list == nullptr) {
        return out;
    }
    out.reserve(list->size());
    // Numbers and negated numbers nest two levels below the list: within
    // the bound they are made at once, past it convert_expr refuses them.
    const bool numbers_fit = conversion_depth + 2 <= max_expression_depth;
    for (const hsql::Expr* item : *list) {
        // This shortcut takes no nesting_guard, which is why the depth was tested beforehand. With
        // the list at depth 10 and a bound of 12, a negation would sit at level 11 and its literal
        // at 12, which still fits. An empty result means the element is no plain number and goes
        // through convert_expr.
        if (numbers_fit) {
            if (expr number = converted_number(item); !number.empty()) {
                out.push_back(std::move(number));
                continue;
            }
        }
        out.push_back(convert_expr(item));
    }
    return out;
}

// The n-th element of a node's list, or null where the list is shorter.
const hsql::Expr* list_item(const hsql::Expr& node, std::size_t n)
{
    return node.list != nullptr && n < node.list->size() ? (*node.list)[n] : nullptr;
}

// Changes the letters a to z and leaves other bytes as they are, independent of the locale.
// Function names pass through it, so `sum` and `Sum` both reach make_function as SUM. A null name
// gives an empty string.
std::string upper_ascii(const char* name)
{
    std::string out = name == nullptr ? std::string() : std::string(name);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Key and value pairs take precedence: when a node has them, its plain list is not read.
expr convert_function(const hsql::Expr& node)
{
    if (node.pairs != nullptr) {
        query_core::expr_pair_vector pairs;
        pairs.reserve(node.pairs->size());
        for (const auto& [key, value] : *node.pairs) {
            // Converted in a statement of its own because C++ does not fix the order in which the
            // arguments of one call are evaluated. This way the key's error is reported before the
            // value's.
            expr converted_key = convert_expr(key);
            pairs.emplace_back(std::move(converted_key), convert_expr(value));
        }
        return query_core::make_function(upper_ascii(node.name), std::move(pairs));
    }
    return query_core::make_function(upper_ascii(node.name), convert_list(node.list));
}

// Returns true and sets `op` when `kind` takes its two operands from first and second; otherwise
// `op` is left untouched and convert_operator goes on to its own switch. IN is absent although it
// ends as a binary_op, since its values come from the list.
bool binary_operator(hsql::OperatorKind kind, binary_op& op)
{
    using K = hsql::OperatorKind;
    switch (kind) {
    case K::plus: op = binary_op::add; return true;
    case K::minus: op = binary_op::subtract; return true;
    case K::asterisk: op = binary_op::multiply; return true;
    case K::slash: op = binary_op::divide; return true;
    case K::percent: op = binary_op::modulo; return true;
    case K::equals: op = binary_op::equal; return true;
    case K::not_equals: op = binary_op::not_equal; return true;
    case K::less: op = binary_op::less; return true;
    case K::less_eq: op = binary_op::less_equal; return true;
    case K::greater: op = binary_op::greater; return true;
    case K::greater_eq: op = binary_op::greater_equal; return true;
    case K::like: op = binary_op::like; return true;
    case K::not_like: op = binary_op::not_like; return true;
    case K::ilike: op = binary_op::ilike; return true;
    case K::and_: op = binary_op::logical_and; return true;
    case K::or_: op = binary_op::logical_or; return true;
    default: return false;
    }
}

// Tries the plain binary operators first, then those with another operand layout. For x BETWEEN 1
// AND 9 the node holds x in first and the bounds 1 and 9 as list items 0 and 1.
expr convert_operator(const hsql::Expr& node)
{
    using K = hsql::OperatorKind;
    binary_op op{};
    if (binary_operator(node.op, op)) {
        // The right operand first: of two refused operands, the right one's
        // message is reported.
        expr right = convert_expr(node.second);
        expr left = convert_expr(node.first);
        return query_core::make_binary(op, std::move(left), std::move(right));
    }
    switch (node.op) {
    case K::between: {
        expr value = convert_expr(node.first);
        expr lower = convert_expr(list_item(node, 0));
        expr upper = convert_expr(list_item(node, 1));
        return query_core::make_ternary(query_core::ternary_op::between, std::move(value), std::move(lower),
                                        std::move(upper));
    }
    case K::in: {
        // Without a list the values come from a subquery, which would
        // otherwise become an IN over nothing and match no row.
        if (node.subquery != nullptr || node.list == nullptr) {
            refuse("SELECT is not supported.");
        }
        // The values are converted before the tested expression, so their error is the one
        // reported when both are refused.
        expr values = query_core::make_list(convert_list(node.list));
        expr value = convert_expr(node.first);
        return query_core::make_binary(binary_op::in, std::move(value), std::move(values));
    }
    case K::not_: return query_core::make_unary(query_core::unary_op::logical_not, convert_expr(node.first));
    case K::negate: return query_core::make_unary(query_core::unary_op::negate, convert_expr(node.first));
    case K::is_null: return query_core::make_unary(query_core::unary_op::is_null, convert_expr(node.first));
    case K::none: refuse("NONE is not supported.");
    case K::case_:
    case K::case_when: refuse("CASE is not supported.");
    case K::caret: refuse("^ is not supported.");
    case K::concat: refuse("CONCAT is not supported.");
    case K::exists: refuse("EXIST is not supported.");
    default: return expr();
    }
}

} // namespace

// Null returns before the guard is made, so a missing operand costs no level. For other nodes the
// guard lives until the whole subtree is converted, so the counter equals the number of nodes open
// on the path from the root. a + 1 reaches depth 2: the plus holds level 1, and its operands take
// level 2 in turn.
expr convert_expr(const hsql::Expr* node)
{
    if (node == nullptr) {
        return expr();
    }
    const nesting_guard nesting;
    using K = hsql::ExprKind;
    switch (node->kind) {
    case K::float_literal: return expr(node->float_value);
    case K::string_literal: return expr(std::string(node->name == nullptr ? "" : node->name));
    case K::int_literal:
        // TRUE and FALSE share the integer kind; the flag keeps them bools, distinct from 1 and 0.
        if (node->is_bool) {
            return expr(node->int_value != 0);
        }
        return expr(std::int64_t{node->int_value});
    case K::null_literal: refuse("NULL is not supported.");
    case K::date_literal: refuse("DATE is not supported.");
    case K::interval_literal: refuse("INTERVAL is not supported.");
    case K::subquery: refuse("SELECT is not supported.");
    case K::hint: refuse("HINT is not supported.");
    case K::extract: refuse("EXTRACT is not supported.");
    case K::cast: refuse("CAST is not supported.");
    case K::star: return expr(query_core::star_expr{});
    case K::parameter: return expr(query_core::parameter_expr{static_cast<std::int32_t>(node->int_value)});
    case K::column_ref:
        return expr(query_core::column_expr{node->name == nullptr ? std::string() : std::string(node->name),
                                            node->table == nullptr ? std::string() : std::string(node->table)});
    case K::function_call: return convert_function(*node);
    case K::operator_: return convert_operator(*node);
    case K::array: return query_core::make_list(convert_list(node->list));
    case K::fancy_index: {
        // The operand has its own statement so that it is converted before the subscripts; within
        // one argument list the order, and with it the error reported first, would be left to the
        // compiler.
        expr operand = convert_expr(node->first);
        return query_core::make_index(std::move(operand), convert_list(node->list));
    }
    case K::dynamic_index: {
        expr operand = convert_expr(node->first);
        return query_core::make_dynamic_index(std::move(operand), convert_expr(node->second));
    }
    case K::string_index: {
        expr operand = convert_expr(node->first);
        return query_core::make_key(std::move(operand),
                                    node->name == nullptr ? std::string() : std::string(node->name));
    }
    case K::slice: {
        // A part that is null, or beyond the end of a shorter list, becomes an empty expression,
        // so make_slice gets three arguments in any case.
        expr start = convert_expr(list_item(*node, 0));
        expr stop = convert_expr(list_item(*node, 1));
        expr step = convert_expr(list_item(*node, 2));
        return query_core::make_slice(std::move(start), std::move(stop), std::move(step));
    }
    }
    // Reached by a kind value that has no case above; as refuse does not return, no value is
    // needed here.
    refuse("Invalid sql state.");
}

} // namespace sqx::impl::parsing_helpers
