/*
 * Turns the parser's tree for a FROM clause into the from_source values the executor resolves.
 * make_from_source picks the form by the kind of reference and calls itself for each item of a
 * comma list; for a join it hands over to make_join, which calls back for both sides, so nested
 * joins and lists are converted depth first. A join that can't be expressed stops the whole
 * conversion with parser_error.
 */
#include "sqx/executor/from_source.hpp"

#include <utility>

#include "base/logger.hpp"
#include "base/logger_names.hpp"
#include "hsql/expr.hpp"
#include "sqx/compile/exception.hpp"

namespace sqx::impl {
namespace {

std::string text_of(const char* s)
{
    // A null C string becomes an empty one, which is how an unqualified column in ON ends up with
    // an empty table name.
    return s ? std::string(s) : std::string();
}

from_forms::join make_join(const hsql::JoinDefinition& j)
{
    if (j.join_kind == hsql::JoinKind::natural) {
        throw parser_error("NATURAL JOIN is not supported.");
    }
    // The number is stored as it stands, so the enum's order has to match the codes listed for
    // from_forms::join::kind, with cross the highest at 4.
    const auto kind = static_cast<std::int32_t>(j.join_kind);
    if (kind < 0 || kind > static_cast<std::int32_t>(hsql::JoinKind::cross)) {
        throw parser_error("Unknown join type.");
    }
    from_forms::join out;
    out.kind = static_cast<std::uint8_t>(kind);
    // The sides are built before the ON condition is looked at, so an error inside a nested join
    // is reported ahead of one in this join's condition.
    out.left = std::make_unique<from_source>(make_from_source(j.left, 1));
    out.right = std::make_unique<from_source>(make_from_source(j.right, 1));
    // The grammar always writes an ON condition, but a tree built another
    // way may lack one: refuse it rather than follow a null.
    const hsql::Expr* on = j.condition;
    if (on == nullptr) {
        throw parser_error("A JOIN must have an ON condition.");
    }
    if (on->kind != hsql::ExprKind::operator_ || on->op != hsql::OperatorKind::equals) {
        throw parser_error("Only equality comparison is supported in join ON condition.");
    }
    const hsql::Expr* a = on->first;
    const hsql::Expr* b = on->second;
    if (a == nullptr || b == nullptr || a->kind != hsql::ExprKind::column_ref ||
        b->kind != hsql::ExprKind::column_ref) {
        throw parser_error("Only equality comparison between columns is supported in join ON condition.");
    }
    out.left_table = text_of(a->table);
    out.right_table = text_of(b->table);
    out.left_column = text_of(a->name);
    out.right_column = text_of(b->name);
    return out;
}

} // namespace

from_source make_from_source(const hsql::TableRef* ref, std::uint8_t enabled)
{
    from_source out;
    if (enabled != 1 || ref == nullptr) {
        return out;
    }
    if (ref->alias != nullptr && ref->alias->name != nullptr) {
        out.alias = std::string(ref->alias->name);
    }
    switch (ref->ref_kind) {
    case hsql::TableRefKind::name: out.source = from_forms::name{text_of(ref->name)}; break;
    case hsql::TableRefKind::subquery: out.source = from_forms::sub_query{ref->select}; break;
    case hsql::TableRefKind::join:
        if (ref->join == nullptr) {
            throw parser_error("A JOIN must have an ON condition.");
        }
        out.source = make_join(*ref->join);
        break;
    case hsql::TableRefKind::cross_product: {
        // A null list gives an empty list form, not the none form.
        from_forms::list items;
        if (ref->list != nullptr) {
            items.items.reserve(ref->list->size());
            for (const hsql::TableRef* item : *ref->list) {
                items.items.push_back(make_from_source(item, 1));
            }
        }
        out.source = std::move(items);
        break;
    }
    default: base::log_warning(base::logger_names::sqx, "the given FROM source is not supported."); break;
    }
    return out;
}

} // namespace sqx::impl
