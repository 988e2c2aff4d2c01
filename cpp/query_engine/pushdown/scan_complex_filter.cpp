/*
 * Copies the engine's filter expressions into the scan's bind data so that the scan can drop rows
 * early. The pushdown hook walks the engine's list, turns the column bindings in each copy into
 * source column ids, and joins the accepted copies into one `complex_filter`; a filter the scan
 * answers exactly also leaves the engine's list. A later pass turns those ids into positions among
 * the projected columns. It reads the ids the first rewrite stored, so the two must run in that
 * order.
 */
#include <utility>

#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/expression_iterator.hpp"
#include "query_engine/pushdown/scan_filter_pushdown.hpp"
#include "query_engine/scan/scan_records.hpp"

namespace query_engine {

namespace {

// An expression without children, such as a constant, yields true, so it never stands in the way
// of a rewrite.
template <typename Rewrite>
bool rewrite_children(duckdb::Expression& expression, Rewrite&& rewrite)
{
    bool all = true;
    // The call stands left of `&&` so that a failure in one child does not stop the rewrite of the
    // next.
    duckdb::ExpressionIterator::EnumerateChildren(
        expression, [&](duckdb::unique_ptr<duckdb::Expression>& child) { all = rewrite(child) && all; });
    return all;
}

} // namespace

// On false the tree may be half rewritten and `ids` partly filled, so the caller passes a copy it
// can throw away.
bool morvenic_scan_rewrite_filter_columns(duckdb::unique_ptr<duckdb::Expression>& expression,
                                          const duckdb::LogicalGet& get, std::unordered_set<std::int32_t>& ids)
{
    if (expression->GetExpressionClass() != duckdb::ExpressionClass::BOUND_COLUMN_REF) {
        return rewrite_children(*expression, [&](duckdb::unique_ptr<duckdb::Expression>& child) {
            return morvenic_scan_rewrite_filter_columns(child, get, ids);
        });
    }
    const auto& reference = expression->Cast<duckdb::BoundColumnRefExpression>();
    const auto& get_columns = get.GetColumnIds();
    // A depth other than 0 refers to an outer query's column, whose value this scan does not have.
    if (reference.binding.table_index != get.table_index || reference.depth != 0 ||
        reference.binding.column_index >= get_columns.size()) {
        return false;
    }
    const auto& column = get_columns[reference.binding.column_index];
    // The row id and the other virtual columns are no source columns.
    if (column.IsVirtualColumn()) {
        return false;
    }
    const auto id = static_cast<std::int32_t>(column.GetPrimaryIndex());
    ids.insert(id);
    // The new node is built before the assignment frees the old one; `reference` dangles from here
    // on. With get column ids {4, 7}, a binding to column 1 becomes a reference to 7.
    expression =
        duckdb::make_uniq<duckdb::BoundReferenceExpression>(reference.return_type, static_cast<duckdb::storage_t>(id));
    return true;
}

// The index is read as a source id and overwritten with a position, so a second run on the same
// tree would take positions for ids. With `column_ids` {7, 4, 7}, id 7 becomes position 0.
bool morvenic_scan_remap_filter_positions(duckdb::unique_ptr<duckdb::Expression>& expression,
                                          const std::vector<duckdb::column_t>& column_ids,
                                          std::unordered_set<std::int32_t>& positions)
{
    if (expression->GetExpressionClass() != duckdb::ExpressionClass::BOUND_REF) {
        return rewrite_children(*expression, [&](duckdb::unique_ptr<duckdb::Expression>& child) {
            return morvenic_scan_remap_filter_positions(child, column_ids, positions);
        });
    }
    auto& reference = expression->Cast<duckdb::BoundReferenceExpression>();
    for (std::size_t p = 0; p < column_ids.size(); ++p) {
        if (column_ids[p] == reference.index) {
            reference.index = p;
            positions.insert(static_cast<std::int32_t>(p));
            return true;
        }
    }
    return false;
}

} // namespace query_engine

void morvenic_scan_pushdown_complex_filter(duckdb::ClientContext&, duckdb::LogicalGet& get,
                                           duckdb::FunctionData* bind_data,
                                           duckdb::vector<duckdb::unique_ptr<duckdb::Expression>>& filters)
{
    auto& bind = bind_data->Cast<morvenic_scan_bind_data>();
    bind.complex_filter.reset();
    duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> kept;
    // Filters answered in an earlier call are gone from the engine's list, so they are put back
    // here; otherwise the reset above would lose them. They are copied because the bind data must
    // keep its own for a further call.
    for (const auto& answered : bind.answered_filters) {
        kept.push_back(answered->Copy());
    }
    for (auto filter = filters.begin(); filter != filters.end();) {
        // Only filters that give the same answer wherever they run may run in
        // the scan as well as above it.
        if (!*filter || (*filter)->IsVolatile() || (*filter)->CanThrow()) {
            ++filter;
            continue;
        }
        auto copy = (*filter)->Copy();
        std::unordered_set<std::int32_t> ids;
        // A filter that names no column of this scan cannot tell its rows apart, so it stays with
        // the engine alone.
        if (!query_engine::morvenic_scan_rewrite_filter_columns(copy, get, ids) || ids.empty()) {
            ++filter;
            continue;
        }
        if (query_engine::scan_answers_text_filter(*copy, *bind.source)) {
            // The scan's match keeps exactly the rows the filter keeps: the
            // engine's own test of every row it emits would repeat it.
            bind.answered_filters.push_back(copy->Copy());
            kept.push_back(std::move(copy));
            // `erase` returns the next filter, so this branch must not advance the iterator as
            // well.
            filter = filters.erase(filter);
            continue;
        }
        // The original stays in the engine's list, which tests the emitted rows again.
        kept.push_back(std::move(copy));
        ++filter;
    }
    // With nothing kept, `complex_filter` stays null from the reset; a single filter needs no AND
    // around it.
    if (kept.size() == 1) {
        bind.complex_filter = std::move(kept.front());
    } else if (kept.size() > 1) {
        auto all = duckdb::make_uniq<duckdb::BoundConjunctionExpression>(duckdb::ExpressionType::CONJUNCTION_AND);
        for (auto& filter : kept) {
            all->children.push_back(std::move(filter));
        }
        bind.complex_filter = std::move(all);
    }
}
