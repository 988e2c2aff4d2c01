/*
 * Puts expression trees together by hand, without running the parser. A builder allocates a node
 * of one kind and fills the fields that kind uses, moving its children out of their unique
 * pointers into the raw pointers and lists that the tree is made of. Calls therefore nest from the
 * leaves upwards, and a node passed on is empty afterwards. Lists of children are gathered with
 * nodes() and turned into raw lists by release_all().
 */
#pragma once

// Builders of parse-tree nodes as the grammar makes them, for tests of what
// comes after parsing. Every builder returns an owned node; passing a node to
// another builder hands its ownership on.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "hsql/expr.hpp"
#include "hsql/select_statement.hpp"
#include "hsql/text.hpp"

namespace test_nodes {

using node = std::unique_ptr<hsql::Expr>;

inline node make(hsql::ExprKind kind)
{
    return std::make_unique<hsql::Expr>(kind);
}

// Takes raw pointers as they are, and the caller must take over the returned vector.
inline std::vector<hsql::Expr*>* list_of(std::initializer_list<hsql::Expr*> items)
{
    return new std::vector<hsql::Expr*>(items);
}

inline node integer(std::int64_t v)
{
    auto n = make(hsql::ExprKind::int_literal);
    n->int_value = v;
    return n;
}

inline node boolean(bool v)
{
    // A boolean is an integer literal, 1 or 0, told apart only by its flag.
    auto n = integer(v ? 1 : 0);
    n->is_bool = true;
    return n;
}

inline node floating(double v)
{
    auto n = make(hsql::ExprKind::float_literal);
    n->float_value = v;
    return n;
}

inline node text(const std::string& v)
{
    auto n = make(hsql::ExprKind::string_literal);
    n->name = hsql::copy_text(v.c_str());
    return n;
}

inline node column(const std::string& name, const std::string& table = {})
{
    auto n = make(hsql::ExprKind::column_ref);
    n->name = hsql::copy_text(name.c_str());
    // Without a table name the field is left untouched, so an unqualified column differs from one
    // with an empty qualifier.
    if (!table.empty()) {
        n->table = hsql::copy_text(table.c_str());
    }
    return n;
}

inline node parameter(std::int64_t index)
{
    auto n = make(hsql::ExprKind::parameter);
    // The index shares int_value with integer literals; the kind tells them apart.
    n->int_value = index;
    return n;
}

inline node star()
{
    return make(hsql::ExprKind::star);
}

// Keeps the order of the items. An empty node becomes a null entry rather than being skipped.
inline std::vector<hsql::Expr*>* release_all(std::vector<node>&& items)
{
    auto* out = new std::vector<hsql::Expr*>();
    for (auto& item : items) {
        out->push_back(item.release());
    }
    return out;
}

// A braced list would have to copy its elements, which unique pointers forbid, so each item is
// moved in, left to right. Named nodes must be passed with std::move.
template <typename... N>
std::vector<node> nodes(N&&... items)
{
    std::vector<node> out;
    (out.push_back(std::forward<N>(items)), ...);
    return out;
}

inline node call(const std::string& name, std::vector<node> arguments)
{
    auto n = make(hsql::ExprKind::function_call);
    n->name = hsql::copy_text(name.c_str());
    // A call without arguments gets an empty list, not a null one.
    n->list = release_all(std::move(arguments));
    return n;
}

// A pair call; the pairs are kept in the map's (address) order.
inline node pair_call(const std::string& name, std::vector<std::pair<node, node>> pairs)
{
    auto n = make(hsql::ExprKind::function_call);
    n->name = hsql::copy_text(name.c_str());
    // Pairs go into their own map and the argument list stays unset. Address order means a test
    // can't rely on the order in which it gave them.
    n->pairs = new hsql::PairMap();
    for (auto& [key, value] : pairs) {
        n->pairs->emplace(key.release(), value.release());
    }
    return n;
}

inline node op(hsql::OperatorKind kind, node first, node second = nullptr)
{
    auto n = make(hsql::ExprKind::operator_);
    n->op = kind;
    n->first = first.release();
    // For a unary operator the empty default releases a null pointer.
    n->second = second.release();
    return n;
}

inline node between(node value, node lower, node upper)
{
    // The tested value is the first operand; the bounds go into the list, lower before upper.
    auto n = op(hsql::OperatorKind::between, std::move(value));
    n->list = release_all(nodes(std::move(lower), std::move(upper)));
    return n;
}

inline node in(node value, std::vector<node> values)
{
    auto n = op(hsql::OperatorKind::in, std::move(value));
    n->list = release_all(std::move(values));
    return n;
}

inline node in_subquery(node value)
{
    auto n = op(hsql::OperatorKind::in, std::move(value));
    // The operator is the same as for a value list. What differs is that the subquery is set and
    // the list is not.
    n->subquery = new hsql::SelectStatement();
    return n;
}

inline node array(std::vector<node> elements)
{
    auto n = make(hsql::ExprKind::array);
    n->list = release_all(std::move(elements));
    return n;
}

inline node fancy_index(node value, std::vector<node> indices)
{
    auto n = make(hsql::ExprKind::fancy_index);
    n->first = value.release();
    n->list = release_all(std::move(indices));
    return n;
}

inline node dynamic_index(node value, node index)
{
    auto n = make(hsql::ExprKind::dynamic_index);
    n->first = value.release();
    n->second = index.release();
    return n;
}

inline node string_index(node value, const std::string& key)
{
    auto n = make(hsql::ExprKind::string_index);
    n->first = value.release();
    n->name = hsql::copy_text(key.c_str());
    return n;
}

inline node slice(node start, node stop, node step)
{
    auto n = make(hsql::ExprKind::slice);
    // The list has three entries in fixed places. A part left out is passed as an empty node and
    // stays as null, so the others don't shift.
    n->list = release_all(nodes(std::move(start), std::move(stop), std::move(step)));
    return n;
}

} // namespace test_nodes
