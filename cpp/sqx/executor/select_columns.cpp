/*
 * Turns a SELECT list into one result view per parameter row. select_columns walks the rows in
 * order and hands each, with its table, to select_row, which builds the entries, checks them,
 * pairs them with source columns and starts one promise per pair. One join gathers a row's columns
 * for its view, and a second gathers the rows' views.
 */
#include "sqx/executor/select_columns.hpp"

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "fmt/format.h"
#include "heimdall_common/sliced_column.hpp"
#include "nd/kinds/range_array.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/strategies/strategy_data_flow.hpp"
#include "sqx/strategies/strategy_expression_column.hpp"
#include "sqx/strategies/strategy_result_view.hpp"
#include "sqx/strategies/strategy_select_list.hpp"

namespace sqx::impl {
namespace {

using column_ptr = std::shared_ptr<heimdall::column_view>;

// The subscripts of a star as the column adapters take them.
nd::dimension_selectors selectors_of(const subscript_list& subscripts)
{
    nd::dimension_selectors out;
    for (const auto& s : subscripts) {
        out.emplace_back(s);
    }
    return out;
}

// A star's column is ready at once as a slice of its source, while an expression's column comes
// from evaluating it over the table. The expression's data is moved from, so treat the entry as
// spent afterwards.
async::promise<column_ptr> column_promise(const column_ptr& source, const selection_entry& entry, const table& t)
{
    if (const auto* star = std::get_if<subscript_list>(&entry)) {
        return async::make_fulfilled_promise(heimdall_common::make_sliced_column(source, selectors_of(*star)));
    }
    const auto& item = std::get<tensor_functor_expression>(entry);
    return expression_column_of(std::move(*item.data), item.name, item.references, t, default_data_flow());
}

async::promise<std::shared_ptr<heimdall::dataset_view>> select_row(const selection_input& input, const table& t,
                                                                   const nd::array& parameter_row)
{
    std::vector<selection_entry> entries;
    if (input.options.flag_1 == 1) {
        entries.reserve(input.statement->selection.size());
        for (const auto& item : input.statement->selection) {
            entries.push_back(
                make_selection_entry(item.expression, item.alias, t, input.owner, parameter_row, input.options));
        }
    } else {
        // Here the statement's own list is not read: a single star without subscripts stands in
        // for it.
        entries.emplace_back(subscript_list{});
    }
    // Checked before the first column_promise call, so a list refused here has started no column
    // of this row.
    check_select_items(entries);

    std::vector<async::promise<column_ptr>> columns;
    for (const auto& entry : pair_select_items(entries, t, star_candidate_set(entries, t))) {
        columns.push_back(column_promise(entry.column, *entry.item, t));
    }
    return make_result_view(async::when_all(std::move(columns), impl::evaluation_target()), t);
}

} // namespace

async::promise<std::vector<std::shared_ptr<heimdall::dataset_view>>> select_columns(const selection_input& input,
                                                                                    icm::vector<table> per_row)
{
    input.limits.restore();
    // Without parameters the statement still runs once, with a null parameter row. A parameter
    // array of size 0 makes n 0 instead, and the loop starts nothing.
    std::uint64_t n = 1;
    const bool has_parameters = !input.parameters.is_null();
    if (has_parameters) {
        n = input.parameters.size();
    }
    // Surplus tables are ignored: for 3 parameter rows, 5 tables pass and 2 are refused. The
    // exception leaves this call directly, not through the returned promise.
    if (per_row.size() < n) {
        throw exception(
            fmt::format("The execution context returned {} tables for {} parameter rows.", per_row.size(), n));
    }
    std::vector<async::promise<std::shared_ptr<heimdall::dataset_view>>> rows;
    rows.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        // The previous stage can finish, and a row start its items' fetches,
        // while a cancel of the run has not yet reached this stage's promise.
        if (run_was_cancelled(input.run_cancelled)) {
            // The join fails with it and cancels the rows already started.
            rows.push_back(cancelled_run_stage<std::shared_ptr<heimdall::dataset_view>>());
            break;
        }
        // A slice of exactly one row: for j = 1 it covers [1, 2), matching per_row[1].
        const nd::array parameter_row = has_parameters ? nd::range(input.parameters, j, j + 1) : nd::array();
        rows.push_back(select_row(input, per_row[j], parameter_row));
    }
    return async::when_all(std::move(rows), impl::evaluation_target());
}

} // namespace sqx::impl
