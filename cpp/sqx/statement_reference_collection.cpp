/*
 * Converts the clauses of a parsed statement one by one and adds what they read, as plain data, to
 * a list owned by the caller. Entries already in that list are kept and merged with.
 */
#include "sqx/statement_reference_collection.hpp"

#include "sqx/parsing_helpers.hpp"
#include "sqx/references.hpp"

namespace sqx::impl {
namespace {

void add(const hsql::Expr* e, statement_references& references)
{
    if (e != nullptr) {
        collect_references(parsing_helpers::convert_expr(e), reference_kind::data, references);
    }
}

} // namespace

void collect_statement_references(const hsql::SelectStatement& s, bool group_by, bool ungroup,
                                  statement_references& references)
{
    if (s.where != nullptr) {
        add(s.where->condition, references);
    }
    if (s.order != nullptr) {
        // A present ORDER BY must hold at least one item, since at(0) does not accept an empty
        // list; a null item is skipped.
        const hsql::OrderItem* first = s.order->at(0);
        if (first != nullptr) {
            add(first->expr, references);
        }
    }
    if (s.sample != nullptr) {
        add(s.sample->weight, references);
        // The sample's limit is optional on its own, apart from the weight.
        if (s.sample->limit != nullptr) {
            add(s.sample->limit->count, references);
        }
    }
    if (group_by && s.group_by != nullptr && s.group_by->columns != nullptr) {
        for (const hsql::Expr* item : *s.group_by->columns) {
            add(item, references);
        }
    }
    if (ungroup && s.ungroup != nullptr) {
        add(s.ungroup->expr, references);
    }
}

} // namespace sqx::impl
