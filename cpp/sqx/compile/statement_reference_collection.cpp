/*
 * Converts the clauses of a parsed statement one by one and passes each expression to
 * collect_references with kind data, so they all add to the caller's statement_references. Both
 * public functions run the same collect; the pointer they pass decides whether the converted WHERE
 * and first ORDER BY expressions are handed back as well.
 */
#include "sqx/compile/statement_reference_collection.hpp"

#include <optional>
#include <utility>

#include "sqx/compile/parsing_helpers.hpp"
#include "sqx/compile/references.hpp"

namespace sqx::impl {
namespace {

// A null expression adds nothing and leaves `kept` untouched, so a value already in it would
// survive.
void add(const hsql::Expr* e, statement_references& references, std::optional<query_core::expr>* kept = nullptr)
{
    if (e == nullptr) {
        return;
    }
    auto converted = parsing_helpers::convert_expr(e);
    collect_references(converted, reference_kind::data, references);
    // The move comes last because collect_references above still reads the expression.
    if (kept != nullptr) {
        *kept = std::move(converted);
    }
}

void collect(const hsql::SelectStatement& s, bool group_by, bool ungroup, statement_references& references,
             converted_clauses* converted)
{
    if (s.where != nullptr) {
        add(s.where->condition, references, converted != nullptr ? &converted->where : nullptr);
    }
    if (s.order != nullptr && !s.order->empty()) {
        // The first item is handled apart from the loop because its expression may be kept: for
        // ORDER BY a, b the loop starts at b, which is collected and then dropped.
        const hsql::OrderItem* first = s.order->at(0);
        if (first != nullptr) {
            add(first->expr, references, converted != nullptr ? &converted->order : nullptr);
        }
        for (std::size_t i = 1; i < s.order->size(); ++i) {
            if (const hsql::OrderItem* item = s.order->at(i)) {
                add(item->expr, references);
            }
        }
    }
    if (s.sample != nullptr) {
        add(s.sample->weight, references);
        if (s.sample->limit != nullptr) {
            add(s.sample->limit->count, references);
        }
    }
    // The flag and the clause must both be present; with `group_by` false an existing GROUP BY is
    // neither converted nor collected.
    if (group_by && s.group_by != nullptr && s.group_by->columns != nullptr) {
        for (const hsql::Expr* item : *s.group_by->columns) {
            add(item, references);
        }
    }
    if (ungroup && s.ungroup != nullptr) {
        add(s.ungroup->expr, references);
    }
}

} // namespace

void collect_statement_references(const hsql::SelectStatement& s, bool group_by, bool ungroup,
                                  statement_references& references)
{
    collect(s, group_by, ungroup, references, nullptr);
}

void collect_converted_statement_references(const hsql::SelectStatement& s, bool group_by, bool ungroup,
                                            statement_references& references, converted_clauses& converted)
{
    collect(s, group_by, ungroup, references, &converted);
}

} // namespace sqx::impl
