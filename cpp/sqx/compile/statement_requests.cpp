/*
 * Derives two things from a compiled statement: the same statement compiled against another
 * context, and the requests a column index can answer. The lookup overloads that take a statement
 * pass its WHERE expression and the context's parameters to the overloads that take an expression,
 * which match on the form of the filter tree. A filter of no usable form gives a request without
 * texts or values, not an error. Literals of value lookups go through make_search_value, whose
 * exception the public value lookup turns into an empty request. Nothing is shared between calls,
 * so they may run in any order.
 */
#include "sqx/compile/statement_requests.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "query_core/exception.hpp"
#include "sqx/compile/combined_order_key.hpp"
#include "sqx/compile/functor_generation.hpp"

namespace sqx::impl {
namespace {

using query_core::binary_op;
using query_core::expr;
using query_core::expr_tag;

// An order that keeps no expression is handed back as it is, because there is nothing to compile
// against the new context.
query_core::order_functor rebuilt_order(const query_core::order_functor& order, parsing_context& ctx)
{
    const expr& e = query_core::order_expression(order);
    if (e.empty()) {
        return order;
    }
    return query_core::meta_to_order(parsing_helpers::generate_functor(e, ctx));
}

std::string column_text(const query_core::column_expr& c)
{
    return c.table.empty() ? c.name : c.table + "." + c.name;
}

// The null test comes first so that the type of an absent parameter array is not asked for.
// Parameters of any other type than str give no text lookup.
bool str_parameters(const nd::array& p)
{
    return !p.is_null() && p.is_dynamic() && p.dtype() == nd::dtype::str;
}

// The cast through 32 unsigned bits keeps the position from being negative: an index of -1 would
// read as 4294967295, which the size check in add_parameter_groups then passes over.
std::uint64_t parameter_position(const expr& e)
{
    return static_cast<std::uint32_t>(e.get<query_core::parameter_expr>().index);
}

// One text group per parameter entry long enough to hold the parameter.
void add_parameter_groups(query_core::text_search_info& info, const nd::array& p, const expr& parameter)
{
    const std::uint64_t i = parameter_position(parameter);
    for (std::uint64_t s = 0; s < p.size(); ++s) {
        const nd::array entry = p[s];
        // A scalar entry has no elements to pick from, and position 2 needs an entry of at least
        // three. Such entries are skipped, so there can be fewer groups than parameter entries.
        if (entry.ndim() == 0 || entry.size() <= i) {
            continue;
        }
        // The element keeps the bytes alive while they are copied.
        const nd::array element = entry[i];
        const auto bytes = element.data();
        // The inner braces make a group of one text. With the parameter at position 0, the entries
        // ['a'] and ['b'] therefore become two groups, not one group of two.
        info.query_texts.push_back({std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
    }
}

// Matches just a list whose sole element is a parameter. The result points into the list's own
// elements, so it must not outlive the filter expression.
const expr* single_parameter(const query_core::list_expr& list)
{
    if (list.elements->size() == 1 && list.elements->front().holds<query_core::parameter_expr>()) {
        return &list.elements->front();
    }
    return nullptr;
}

// Adds one value per parameter entry: with two entries and position 1 it appends p[0][1] and then
// p[1][1].
void append_parameter_values(query_core::inverted_index_search_info& info, const nd::array& p, const expr& parameter)
{
    const std::uint64_t i = parameter_position(parameter);
    for (std::uint64_t s = 0; s < p.size(); ++s) {
        info.values.push_back(p[s][i]);
    }
}

// Packs several search values into one array, so that a whole IN list or a pair of bounds takes a
// single entry of info.values.
nd::array value_list(icm::vector<nd::array> values)
{
    return nd::impl::make_dynamic_array(std::move(values));
}

// The column and JSON path the first operand names; false when it names
// none an index lookup can use: an expression, a subscript by position, or
// a key holding "." or empty (which the joined path could not tell apart
// from two keys, or from the whole value).
bool lookup_target(const expr& e, query_core::inverted_index_search_info& info)
{
    if (const auto* c = e.get_if<query_core::column_expr>()) {
        // A plain reference names the column alone; a subscripted one keeps
        // its alias, as the text of the subscript does.
        info.column_name = c->name;
        return true;
    }
    std::vector<std::string> keys;
    const expr* current = &e;
    // The outermost subscript is met first, so for c['a']['b'] the keys are collected as b, then
    // a.
    while (const auto* k = current->get_if<query_core::key_expr>()) {
        if (k->key->empty() || k->key->find('.') != std::string::npos) {
            return false;
        }
        keys.push_back(*k->key);
        current = k->operand.get();
    }
    const auto* c = current->get_if<query_core::column_expr>();
    // A plain column has already returned above. What remains must be at least one key ending in a
    // column; keys on top of any other expression are refused.
    if (keys.empty() || c == nullptr) {
        return false;
    }
    info.column_name = column_text(*c);
    std::string path;
    // Walking the keys backwards restores the written order, so b, a becomes the path "a.b".
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (!path.empty()) {
            path += '.';
        }
        path += *it;
    }
    info.json_path = std::move(path);
    return true;
}

// Fills the target first, then the operator, then the values. An unusable target returns a fresh
// request, while a usable target with an unsupported right side keeps its column name but has no
// values.
query_core::inverted_index_search_info inverted_search(const expr& filter, const nd::array& p)
{
    query_core::inverted_index_search_info info;
    using op_t = query_core::relational_operator;
    if (const auto* t = filter.get_if<query_core::ternary_expr>()) {
        const auto& operands = *t->operands;
        if (!lookup_target(operands[0], info)) {
            return {};
        }
        info.op = op_t::between;
        icm::vector<nd::array> bounds;
        // Both bounds go into one list, lower first as written: for bounds 3 and 7, info.values
        // holds the single entry [3, 7].
        bounds.push_back(make_search_value(operands[1]));
        bounds.push_back(make_search_value(operands[2]));
        info.values.push_back(value_list(std::move(bounds)));
        return info;
    }
    const auto* b = filter.get_if<query_core::binary_expr>();
    if (b == nullptr) {
        return {};
    }
    const auto& [left, right] = *b->operands;
    if (!lookup_target(left, info)) {
        return {};
    }
    switch (b->op) {
    case binary_op::equal: info.op = op_t::equal; break;
    case binary_op::less: info.op = op_t::less; break;
    case binary_op::less_equal: info.op = op_t::less_or_equal; break;
    case binary_op::greater: info.op = op_t::greater; break;
    case binary_op::greater_equal: info.op = op_t::greater_or_equal; break;
    // IN is a lookup for equality with several alternatives; the list of values built below is
    // what tells it from a plain equality.
    case binary_op::in: info.op = op_t::equal; break;
    default: return info;
    }
    if (b->op == binary_op::in) {
        const auto* list = right.get_if<query_core::list_expr>();
        if (list == nullptr) {
            return info;
        }
        if (const expr* parameter = single_parameter(*list)) {
            // Without parameter values the request keeps its column and operator but stays without
            // values.
            if (!p.is_null()) {
                append_parameter_values(info, p, *parameter);
            }
            return info;
        }
        icm::vector<nd::array> values;
        for (const expr& item : *list->elements) {
            // One item that is not a literal gives up the whole lookup: for IN (1, y) with a
            // column y this throws, and the caller returns an empty request instead of one that
            // looks up 1 alone.
            values.push_back(make_search_value(item));
        }
        info.values.push_back(value_list(std::move(values)));
        return info;
    }
    // With no parameter values at hand, a parameter falls through to make_search_value, which
    // throws for it, so the result is again the empty request.
    if (right.holds<query_core::parameter_expr>() && !p.is_null()) {
        append_parameter_values(info, p, right);
        return info;
    }
    icm::vector<nd::array> one;
    // A single literal is wrapped as well, so x = 5 gives the one entry [5], the same layout as an
    // IN list.
    one.push_back(make_search_value(right));
    info.values.push_back(value_list(std::move(one)));
    return info;
}

} // namespace

// Chooses by the tag of the expression, and every path that finds no number or string ends at the
// throw below.
nd::array make_search_value(const expr& e)
{
    switch (e.tag()) {
    case expr_tag::float_literal: return nd::array(e.get<double>());
    case expr_tag::integer_literal: return nd::array(e.get<std::int64_t>());
    case expr_tag::string_literal: return nd::make_string_array(e.get<std::string>());
    case expr_tag::unary: {
        // Only a negation stands for a number; NOT 5 is no value to look up.
        const auto& u = e.get<query_core::unary_expr>();
        if (u.op == query_core::unary_op::negate) {
            if (const auto* f = u.operand->get_if<double>()) {
                return nd::array(-*f);
            }
            if (const auto* i = u.operand->get_if<std::int64_t>()) {
                // Negating in unsigned arithmetic avoids signed overflow for the smallest int64,
                // which wraps back to itself. An ordinary 5 becomes 2^64 - 5 and converts back to
                // -5.
                return nd::array(static_cast<std::int64_t>(0ULL - static_cast<std::uint64_t>(*i)));
            }
        }
        break;
    }
    default: break;
    }
    throw query_core::exception("Unsupported expression type for inverted index search parameter");
}

// Accepts three forms: CONTAINS on a column, column = text and column IN a list. The column name
// is set only once the right side is accepted too, so a rejected filter returns the default
// request. Subscripted columns do not match, unlike in the value lookup.
query_core::text_search_info make_text_search_info(const expr& filter, const nd::array& p)
{
    query_core::text_search_info info;
    if (const auto* call = filter.get_if<query_core::function_expr>()) {
        if (call->name != "CONTAINS") {
            return info;
        }
        const auto& args = query_core::function_arguments(*call);
        if (args.size() < 2 || !args[0].holds<query_core::column_expr>()) {
            return info;
        }
        const std::string column = args[0].get<query_core::column_expr>().name;
        if (const auto* s = args[1].get_if<std::string>()) {
            info.column_name = column;
            info.query_texts.push_back({*s});
        } else if (args[1].holds<query_core::parameter_expr>() && str_parameters(p)) {
            info.column_name = column;
            add_parameter_groups(info, p, args[1]);
        }
        return info;
    }
    const auto* b = filter.get_if<query_core::binary_expr>();
    if (b == nullptr) {
        return info;
    }
    const auto& [left, right] = *b->operands;
    const auto* c = left.get_if<query_core::column_expr>();
    if (c == nullptr) {
        return info;
    }
    if (b->op == binary_op::equal) {
        if (const auto* s = right.get_if<std::string>()) {
            info.column_name = c->name;
            // Equality has to match the entire text of a row, whereas CONTAINS above leaves the
            // mode at its default.
            info.mode = query_core::text_search_info::whole_value_mode;
            info.query_texts.push_back({*s});
        } else if (right.holds<query_core::parameter_expr>() && str_parameters(p)) {
            info.column_name = c->name;
            info.mode = query_core::text_search_info::whole_value_mode;
            add_parameter_groups(info, p, right);
        }
        return info;
    }
    if (b->op != binary_op::in) {
        return info;
    }
    const auto* list = right.get_if<query_core::list_expr>();
    if (list == nullptr) {
        return info;
    }
    if (const expr* parameter = single_parameter(*list)) {
        if (!str_parameters(p)) {
            return info;
        }
        info.column_name = c->name;
        info.mode = query_core::text_search_info::whole_value_mode;
        add_parameter_groups(info, p, *parameter);
        return info;
    }
    info.column_name = c->name;
    info.mode = query_core::text_search_info::whole_value_mode;
    // Literal alternatives share one group: IN ('a', 'b') gives a single group of two texts, while
    // a parameter list gives a group per parameter entry.
    std::vector<std::string> group;
    for (const expr& item : *list->elements) {
        if (const auto* s = item.get_if<std::string>()) {
            group.push_back(*s);
        }
    }
    info.query_texts.push_back(std::move(group));
    return info;
}

query_core::inverted_index_search_info make_inverted_index_search_info(const expr& filter, const nd::array& p)
{
    if (filter.empty()) {
        return {};
    }
    try {
        return inverted_search(filter, p);
    } catch (const query_core::exception&) {
        return {};
    }
}

query_core::text_search_info make_text_search_info(const query_core::statement& s, const parsing_context& ctx)
{
    if (!query_core::is_set(s.filter)) {
        return {};
    }
    return make_text_search_info(s.filter.expression(), ctx.parameters);
}

query_core::inverted_index_search_info make_inverted_index_search_info(const query_core::statement& s,
                                                                       const parsing_context& ctx)
{
    if (!query_core::is_set(s.filter)) {
        return {};
    }
    return make_inverted_index_search_info(s.filter.expression(), ctx.parameters);
}

// Builds a fresh statement and leaves the source unchanged. Plain settings such as offset and
// limit are copied, while functors are compiled again from their expressions because they belong
// to the context they were compiled for.
query_core::statement rebind_statement(const query_core::statement& s, parsing_context& ctx)
{
    query_core::statement t;
    t.selection = s.selection;
    t.ungroup = ctx.options.ungroup_enabled != 0 ? s.ungroup : query_core::ungroup_spec{};
    if (ctx.options.group_by_enabled != 0) {
        for (const auto& g : s.group_by) {
            auto f = parsing_helpers::generate_functor(query_core::order_expression(g), ctx);
            // The three group lists are parallel. An unset functor is skipped for all of them
            // together, so that equal positions keep describing the same key.
            if (query_core::is_set(f)) {
                t.group_by.push_back(query_core::meta_to_order(f));
                t.group_missing.push_back(query_core::missing_flags(f));
                t.group_values.push_back(f);
            }
        }
        t.across_space = s.across_space;
    }
    // A weight without an expression cannot be compiled again and is copied.
    if (!s.sample_weight.expression().empty()) {
        t.sample_weight =
            query_core::meta_to_generic<double>(parsing_helpers::generate_functor(s.sample_weight.expression(), ctx));
    } else {
        t.sample_weight = s.sample_weight;
    }
    t.sample_size = s.sample_size;
    t.sample_replace = s.sample_replace;
    t.order_terms = s.order_terms;
    t.order = s.order_terms.empty() ? rebuilt_order(s.order, ctx) : combined_order_key(s.order_terms, ctx);
    t.order_descending = s.order_descending;
    // The flags are computed from t.order, so the new order has to be assigned before this point.
    if (query_core::is_set(s.order_missing)) {
        t.order_missing = query_core::order_missing_flags(
            t.order, parsing_helpers::generate_functor(query_core::order_expression(s.order), ctx));
    }
    t.filter = parsing_helpers::generate_functor(s.filter.expression(), ctx);
    t.offset = s.offset;
    t.limit = s.limit;
    return t;
}

query_core::top_k_request make_top_k_request(const query_core::statement& s, const options& o)
{
    query_core::top_k_request request;
    // An index orders by one key: the combined key of several items is
    // left to the sort.
    if (!query_core::has_order(s.order) || !s.order_terms.empty() ||
        (s.offset == 0 && s.limit == query_core::no_limit)) {
        return request;
    }
    if (query_core::is_set(s.filter)) {
        request.filter = s.filter.expression();
    }
    request.order = query_core::order_expression(s.order);
    // The limit saturates instead of keeping its low bits; without a LIMIT
    // there is no k to ask an index for.
    if (s.limit != query_core::no_limit && s.limit > 0) {
        // Clamping in 64 bits before the cast matters: a LIMIT of 3000000000 becomes 2147483647,
        // where its low 32 bits would read as a negative number.
        request.limit =
            static_cast<std::int32_t>(std::min<std::int64_t>(s.limit, std::numeric_limits<std::int32_t>::max()));
    }
    request.descending = s.order_descending ? 1 : 0;
    request.config = o.search;
    return request;
}

} // namespace sqx::impl
