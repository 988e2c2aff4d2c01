#pragma once

// The clauses that select rows of a statement's result after the strategies
// ran: HAVING, a condition over the grouped rows, and DISTINCT, which keeps
// the first row of each distinct tuple of the select list.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "hsql/select_statement.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/compile/table.hpp"

namespace sqx::impl {

// The tables of `per_row` (one per parameter row of `parameters`, one when
// it is null) cut to their rows that satisfy `condition`, evaluated as a
// WHERE over each table (over the groups of a grouped statement) with that
// row's parameters. The conditions are evaluated as stages of the run whose
// cancel flag is `run_cancelled`: none starts once it is set.
async::promise<icm::vector<table>> filter_tables(const hsql::Expr* condition, icm::vector<table> per_row,
                                                 const nd::array& parameters, const sqx::options& options,
                                                 const std::shared_ptr<const std::atomic<bool>>& run_cancelled);

// One row's value as a key of DISTINCT appended to `key`: equal keys for
// equal values of one column. Numbers compare by value within their dtype
// (-0.0 and 0.0 are one value, every NaN one value), texts and bytes by
// their bytes, JSON values by their compact text, lists element by element;
// a missing value is a value of its own.
void append_distinct_key(std::string& key, const nd::array& value);

// The positions of the first row of each distinct tuple, in row order, for
// columns of `rows` rows given as arrays of their values.
std::vector<std::int64_t> first_distinct_rows(const std::vector<nd::array>& columns, std::int64_t rows);

// The view cut to the first row of each distinct tuple of its columns; the
// view itself when every row is distinct. Reads every column whole.
async::promise<std::shared_ptr<heimdall::dataset_view>> distinct_rows(std::shared_ptr<heimdall::dataset_view> view);

// The rows [max(offset, 0), max(offset, 0) + limit) of the view, clamped to
// its size; the view itself when that is every row.
std::shared_ptr<heimdall::dataset_view> window_rows(std::shared_ptr<heimdall::dataset_view> view, std::int64_t offset,
                                                    std::int64_t limit);

// Where the rows DISTINCT keeps are cut: to [offset, offset + limit) of
// them when `cut` holds, when OFFSET and LIMIT count the distinct rows.
struct distinct_window {
    bool cut = false;
    std::int64_t offset = 0;
    std::int64_t limit = 0;
};

// Every view of `selected` cut to its distinct rows, then to `window`. The
// views are read as stages of the run whose cancel flag is `run_cancelled`:
// none is read once it is set, and the whole fails with the cancel.
async::promise<std::vector<std::shared_ptr<heimdall::dataset_view>>>
distinct_views(std::vector<std::shared_ptr<heimdall::dataset_view>> selected, distinct_window window,
               const std::shared_ptr<const std::atomic<bool>>& run_cancelled);

} // namespace sqx::impl
