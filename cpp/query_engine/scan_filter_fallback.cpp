// The scan's plain behaviour without index pushdown: every filter the engine
// pushes is evaluated by the scan itself, complex filters stay with the
// engine, and the rows are the source's rows in order. The pushdown into
// indexes replaces this file as a whole.

#include <stdexcept>
#include <utility>

#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/table_filter.hpp"
#include "query_engine/scan_records.hpp"

void morvenic_scan_pushdown_complex_filter(duckdb::ClientContext&, duckdb::LogicalGet&, duckdb::FunctionData*,
                                           duckdb::vector<duckdb::unique_ptr<duckdb::Expression>>&)
{
}

void morvenic_scan_ensure_row_selection(const morvenic_scan_bind_data& bind_data, morvenic_scan_global_state& state)
{
    if (state.index_searches.empty() && !bind_data.similarity_order && !bind_data.column_order) {
        return;
    }
    throw std::logic_error("pg_morvenic: index row selection is not available in this build");
}

namespace query_engine {

namespace {

// The expression of a pushed filter over `column`, or null when it removes
// nothing the engine does not remove again above the scan: an optional filter
// (a partly pushed IN) or the top-n pass's dynamic bound. Conjunctions (a
// range, a dense integer IN) are taken apart so that such children drop out.
duckdb::unique_ptr<duckdb::Expression> residual_of(const duckdb::TableFilter& filter,
                                                   const duckdb::Expression& column)
{
    switch (filter.filter_type) {
    case duckdb::TableFilterType::OPTIONAL_FILTER:
    case duckdb::TableFilterType::DYNAMIC_FILTER:
        return nullptr;
    case duckdb::TableFilterType::CONJUNCTION_AND: {
        duckdb::unique_ptr<duckdb::Expression> combined;
        for (const auto& child : filter.Cast<duckdb::ConjunctionAndFilter>().child_filters) {
            auto part = residual_of(*child, column);
            if (!part) {
                continue;
            }
            combined = combined ? duckdb::make_uniq<duckdb::BoundConjunctionExpression>(
                                      duckdb::ExpressionType::CONJUNCTION_AND, std::move(combined), std::move(part))
                                : std::move(part);
        }
        return combined;
    }
    default:
        return filter.ToExpression(column);
    }
}

} // namespace

void translate_pushed_filters(duckdb::ClientContext&, morvenic_scan_global_state& state,
                              const morvenic_scan_bind_data& bind_data, const duckdb::TableFunctionInitInput& input)
{
    if (!input.filters) {
        return;
    }
    duckdb::unique_ptr<duckdb::Expression> combined;
    for (auto& [position, filter] : input.filters->filters) {
        const auto column = input.column_ids.at(position);
        if (column >= bind_data.column_types.size()) {
            continue;
        }
        const duckdb::BoundReferenceExpression reference(bind_data.column_types[column], position);
        auto expression = residual_of(*filter, reference);
        if (!expression) {
            continue;
        }
        state.filter_positions.insert(static_cast<std::int32_t>(position));
        combined = combined ? duckdb::make_uniq<duckdb::BoundConjunctionExpression>(
                                  duckdb::ExpressionType::CONJUNCTION_AND, std::move(combined), std::move(expression))
                            : std::move(expression);
    }
    state.filter_expression = std::move(combined);
}

} // namespace query_engine
