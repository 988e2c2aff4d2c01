#pragma once

// One step of folding UNION, INTERSECT and EXCEPT over statement results.
// Rows are compared by identity: two results combine row by row only when
// both are row selections over one and the same dataset view object, and
// either show one list of that view's own columns (the result keeps the
// list) or each show every column of it (the result shows the view's).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/promise.hpp"
#include "heimdall/dataset_view.hpp"
#include "hsql/select_statement.hpp"
#include "icm/index_mapping.hpp"
#include "icm/vector.hpp"
#include "nd/values/array.hpp"

namespace sqx {

using view_ptr = std::shared_ptr<heimdall::dataset_view>;

// Orders a set operation's result by the operation's ORDER BY list, when it
// has one, then cuts it to the operation's LIMIT and OFFSET; runs where the
// result settles.
using set_order_function = std::function<async::promise<view_ptr>(
    view_ptr result, const hsql::SetOperationClause& operation, const nd::array& parameter_row)>;

// The operations whose LIMIT and ORDER BY close one step, innermost first.
using closing_operations = std::vector<const hsql::SetOperationClause*>;

// What each operand of a step is. A statement's result is a set of rows: a
// row it holds more than once (a sample drawn with replacement) counts once.
// The result of set operations (the fold so far, or a parenthesised group)
// keeps the repeats its UNION ALL made, which its ALL forms count.
struct operand_forms {
    bool left_combined = false;
    bool right_combined = false;
};

// Combines the result so far (`left`) with the next nested result by the
// operation's kind and window, then applies its ORDER BY through `order`.
// Independent operands fail INTERSECT and EXCEPT with sqx::exception and
// are concatenated by UNION. The operation must outlive the returned
// promise (the parse tree does).
async::promise<view_ptr> apply_set_operation(view_ptr left, view_ptr right, const hsql::SetOperationClause& operation,
                                             const nd::array& parameter_row, const set_order_function& order);

// The same step when other clauses close it: `operation` gives the kind
// only, and the LIMIT and ORDER BY that apply are those of `closing`. A
// LIMIT and ORDER BY written after a member that has set operations of its
// own belong to that member's whole chain, so they close the step that
// folds the chain's last statement, after the clauses written inside it.
// The clauses of `closing` apply one after the other, each as a single
// statement's ORDER BY and LIMIT do: its ORDER BY (when it has one) puts the
// rows so far in order, then its window cuts them. An empty list leaves the
// step without window or ordering.
async::promise<view_ptr> apply_set_operation(view_ptr left, view_ptr right, const hsql::SetOperationClause& operation,
                                             closing_operations closing, const nd::array& parameter_row,
                                             const set_order_function& order);
// The same with the operands' forms given.
async::promise<view_ptr> apply_set_operation(view_ptr left, view_ptr right, const hsql::SetOperationClause& operation,
                                             closing_operations closing, operand_forms forms,
                                             const nd::array& parameter_row, const set_order_function& order);

namespace impl {

using row_list = icm::vector<long>;

// A result seen as rows of a base view: `selection` is set only when every
// column of the result is a row selection (one and the same) over the
// base's column of that name. `shown` lists the result's column names in
// order when each is the base's own column over the selection, unchanged
// (not computed, not renamed); `whole` tells a result with as many columns
// as the base, every name one of the base's.
struct selection_form {
    view_ptr base;
    std::optional<icm::index_mapping_t<long>> selection;
    std::vector<std::string> shown = {};
    bool whole = false;
};

selection_form unwrap_selection(const view_ptr& operand);

// Whether a set operation carries an ORDER BY list of at least one item.
bool has_set_order(const hsql::SetOperationClause& clause) noexcept;

// The rows of the merge in ascending row order, each selection taken as a
// set: a row it holds more than once counts once.
row_list intersect_rows(row_list left, row_list right);
row_list union_rows(row_list left, row_list right);
row_list difference_rows(row_list left, row_list right);

// The ALL forms over rows counted as often as each list holds them, in
// ascending row order: a row held m times on the left and n times on the
// right is kept m + n times (UNION ALL), min(m, n) times (INTERSECT ALL) or
// max(m - n, 0) times (EXCEPT ALL).
row_list union_all_rows(row_list left, row_list right);
row_list intersect_all_rows(row_list left, row_list right);
row_list difference_all_rows(row_list left, row_list right);

// Positions [max(offset, 0), max(offset, 0) + limit) of the rows, clamped to
// their count without overflow; a limit of 0 or less keeps none.
row_list cut_window(row_list rows, std::int64_t offset, std::int64_t limit);

// The merge by the operation's kind and its window, without ORDER BY, on
// the calling thread.
view_ptr combine_results(const view_ptr& left, const view_ptr& right, const hsql::SetOperationClause& operation);

// The merge by the operation's kind, cut by the window of each closing
// operation in turn up to the first that has an ORDER BY (whose window and
// the later ones cut after ordering); no ORDER BY.
view_ptr combine_results(const view_ptr& left, const view_ptr& right, const hsql::SetOperationClause& operation,
                         const closing_operations& closing, operand_forms forms = {});

} // namespace impl
} // namespace sqx
