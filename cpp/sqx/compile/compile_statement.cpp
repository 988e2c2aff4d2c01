/*
 * Turns a parsed SELECT into a query_core::statement by compiling its clauses one after another
 * against a single parsing context. compile_with does the work for both compile_statement
 * overloads, which differ in whether the WHERE and ORDER BY expressions may arrive already
 * converted. An expression takes two steps: convert_expr makes a query_core::expr of it, and
 * generate_functor compiles that into a functor. Select items stop after the first step, and group
 * items whose functor is not set are left out. The generate_order_item overloads all end in
 * order_item_of, which builds the key of one ORDER BY item.
 */
#include "sqx/compile/compile_statement.hpp"

#include <cstdint>
#include <utility>

#include "query_core/constant_number.hpp"
#include "sqx/compile/combined_order_key.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/functor_generation.hpp"
#include "sqx/compile/parsing_helpers.hpp"
#include "sqx/compile/similarity_keys.hpp"

namespace sqx::impl {
namespace parsing_helpers {

namespace {

// A null `e`, or one that compiles to nothing, still yields the direction, with an empty key and
// no missing flags.
order_item order_item_of(bool descending, const query_core::expr* e, parsing_context& ctx)
{
    order_item out;
    out.descending = descending;
    if (e != nullptr) {
        const auto f = generate_functor(*e, ctx);
        if (query_core::is_set(f)) {
            out.order = query_core::meta_to_order(f);
            if (auto scored = similarity_order_key(*e, out.order)) {
                out.order = std::move(*scored);
            }
            // Computed last, from the key that will really be used: before the similarity key
            // takes its place, the flags would be matched to a key that is then dropped.
            out.missing = query_core::order_missing_flags(out.order, f);
        }
    }
    return out;
}

} // namespace

std::vector<query_core::order_term> order_terms_of(const std::vector<hsql::OrderItem*>& items)
{
    std::vector<query_core::order_term> terms;
    terms.reserve(items.size());
    for (const hsql::OrderItem* item : items) {
        if (item != nullptr && item->expr != nullptr) {
            terms.push_back({convert_expr(item->expr), item->direction == hsql::OrderDirection::descending});
        }
    }
    return terms;
}

order_item generate_order_item(const hsql::OrderItem& item, parsing_context& ctx)
{
    // An item without an expression passes null on, so generate_functor is not called with the
    // empty expression that convert_expr makes of null.
    if (item.expr == nullptr) {
        return order_item_of(item.direction == hsql::OrderDirection::descending, nullptr, ctx);
    }
    const query_core::expr e = convert_expr(item.expr);
    return order_item_of(item.direction == hsql::OrderDirection::descending, &e, ctx);
}

order_item generate_order_item(const hsql::OrderItem& item, const query_core::expr& converted, parsing_context& ctx)
{
    // The parsed item decides whether there is an expression at all; `converted` is a reference
    // and cannot be null.
    return order_item_of(item.direction == hsql::OrderDirection::descending,
                         item.expr != nullptr ? &converted : nullptr, ctx);
}

order_item generate_order_item(const query_core::order_term& term, parsing_context& ctx)
{
    // A term holds its expression by value, so an empty expression takes the part of the null
    // pointer here.
    return order_item_of(term.descending, term.expression.empty() ? nullptr : &term.expression, ctx);
}

} // namespace parsing_helpers

namespace {

using parsing_helpers::convert_expr;
using parsing_helpers::generate_functor;

// Without a select list the result is a single star item with an empty alias. Otherwise there is
// one item per element in written order; a null element becomes an empty expression with an empty
// alias, so positions still match the list.
std::vector<query_core::selection_item> selection_of(const hsql::SelectStatement& s)
{
    std::vector<query_core::selection_item> items;
    if (s.select_list == nullptr) {
        items.push_back({query_core::expr(query_core::star_expr{}), {}});
        return items;
    }
    items.reserve(s.select_list->size());
    for (const hsql::Expr* item : *s.select_list) {
        items.push_back({convert_expr(item), item != nullptr && item->alias != nullptr ? item->alias : ""});
    }
    return items;
}

// The cases are tried in a fixed order: a disabled option or an absent clause gives none, SPLIT
// wins over an expression, an integer literal gives one number and an array a vector. UNGROUP BY 3
// yields 3, UNGROUP BY [2, 4] yields {2, 4}, and a float literal throws.
query_core::ungroup_spec ungroup_of(const hsql::SelectStatement& s, const parsing_context& ctx)
{
    if (ctx.options.ungroup_enabled != 1 || s.ungroup == nullptr) {
        return query_core::ungroup_none{};
    }
    if (s.ungroup->split) {
        return query_core::ungroup_split{};
    }
    const hsql::Expr* e = s.ungroup->expr;
    if (e == nullptr) {
        return query_core::ungroup_none{};
    }
    if (e->kind == hsql::ExprKind::int_literal) {
        return query_core::constant_number<std::int64_t>(convert_expr(e));
    }
    if (e->kind == hsql::ExprKind::array) {
        // An array node without a list gives an empty vector, which is not the same alternative as
        // ungroup_none.
        std::vector<std::int64_t> lengths;
        if (e->list != nullptr) {
            for (const hsql::Expr* element : *e->list) {
                lengths.push_back(query_core::constant_number<std::int64_t>(convert_expr(element)));
            }
        }
        return lengths;
    }
    throw parser_error("UNGROUP BY accepts only number or array");
}

// `converted` is null when nothing was converted beforehand. Its members are tested separately, so
// a clause it lacks is converted here. The order of the blocks decides which error is reported
// when several clauses are wrong.
query_core::statement compile_with(const hsql::SelectStatement& s, parsing_context& ctx,
                                   const converted_clauses* converted)
{
    query_core::statement out;
    out.selection = selection_of(s);
    out.ungroup = ungroup_of(s, ctx);

    if (ctx.options.group_by_enabled == 1 && s.group_by != nullptr && s.group_by->columns != nullptr) {
        switch (s.group_by->across) {
        case hsql::AcrossKind::time: out.across_space = false; break;
        case hsql::AcrossKind::space: out.across_space = true; break;
        default: throw parser_error("Invalid ACROSS type.");
        }
        for (const hsql::Expr* item : *s.group_by->columns) {
            if (item == nullptr) {
                continue;
            }
            const auto f = generate_functor(convert_expr(item), ctx);
            if (query_core::is_set(f)) {
                // The three vectors grow together, so position i in each of them describes the
                // same group item. An item that compiles to nothing is left out of all three.
                out.group_by.push_back(query_core::meta_to_order(f));
                out.group_missing.push_back(query_core::missing_flags(f));
                out.group_values.push_back(f);
            }
        }
    }

    if (s.sample != nullptr) {
        out.sample_replace = s.sample->replace;
        // A percentage is read as double and a row count as std::int64_t: LIMIT 20 PERCENT gives
        // 20.0, LIMIT 20 the integer 20. Without a limit the size is 100.0, the same double that
        // 100 percent gives.
        if (s.sample->limit == nullptr || s.sample->limit->count == nullptr) {
            out.sample_size = 100.0;
        } else {
            const query_core::expr count = convert_expr(s.sample->limit->count);
            if (s.sample->limit->percent) {
                out.sample_size = query_core::constant_number<double>(count);
            } else {
                out.sample_size = query_core::constant_number<std::int64_t>(count);
            }
        }
        const auto weight = generate_functor(convert_expr(s.sample->weight), ctx);
        if (query_core::is_set(weight)) {
            out.sample_weight = query_core::meta_to_generic<double>(weight);
        }
    }

    const auto [offset, limit] = parsing_helpers::limit_and_offset(s.limit);
    out.offset = offset;
    out.limit = limit;

    // The combined key already carries the direction of its items, so order_descending and
    // order_missing stay at their defaults; a flag set here would turn the whole order round
    // again. For ORDER BY a DESC, b the part of a is inverted inside the key. These items are
    // converted afresh, even when `converted` is given.
    if (s.order != nullptr && s.order->size() > 1) {
        out.order_terms = parsing_helpers::order_terms_of(*s.order);
        out.order = combined_order_key(out.order_terms, ctx);
    } else if (s.order != nullptr && !s.order->empty() && s.order->front() != nullptr) {
        const hsql::OrderItem& first = *s.order->front();
        // A sole item keeps its direction beside the key instead of inside it, so key, direction
        // and missing flags have to be stored together.
        auto item = converted != nullptr && converted->order
                        ? parsing_helpers::generate_order_item(first, *converted->order, ctx)
                        : parsing_helpers::generate_order_item(first, ctx);
        out.order = std::move(item.order);
        out.order_descending = item.descending;
        out.order_missing = std::move(item.missing);
    }

    if (s.where != nullptr) {
        if (converted != nullptr && converted->where) {
            out.filter = generate_functor(*converted->where, ctx);
        } else {
            out.filter = generate_functor(convert_expr(s.where->condition), ctx);
        }
    }
    return out;
}

} // namespace

query_core::statement compile_statement(const hsql::SelectStatement& s, parsing_context& ctx)
{
    return compile_with(s, ctx, nullptr);
}

query_core::statement compile_statement(const hsql::SelectStatement& s, parsing_context& ctx,
                                        const converted_clauses& converted)
{
    return compile_with(s, ctx, &converted);
}

} // namespace sqx::impl
