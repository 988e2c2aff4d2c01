#include "sqx/executor/set_operations.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/continuation_target.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/parsing_helpers.hpp"

namespace sqx {
namespace impl {
namespace {

view_ptr base_of(const view_ptr& operand)
{
    view_ptr current = operand;
    for (;;) {
        if (const auto* chained = dynamic_cast<const heimdall_common::chained_dataset_view*>(current.get())) {
            current = chained->source();
            continue;
        }
        if (const auto* multiple = dynamic_cast<const heimdall_common::multiple_chained_dataset*>(current.get())) {
            if (multiple->sources().empty()) {
                return current;
            }
            current = multiple->sources().back();
            continue;
        }
        return current;
    }
}

bool same_rows(const icm::index_mapping_t<long>& a, const icm::index_mapping_t<long>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    if (a.kind() == b.kind() && a.kind() == icm::index_mapping_t<long>::list_kind &&
        &a.list_values() == &b.list_values()) {
        return true;
    }
    return std::equal(a.begin(), a.end(), b.begin());
}

// Selections come in the order their statements produced them (an ORDER BY
// result, a join), so the merges sort them first; an ascending one costs a
// single check.
void ascending_rows(row_list& rows)
{
    if (!std::is_sorted(rows.begin(), rows.end())) {
        std::sort(rows.begin(), rows.end());
    }
}

// The merged rows showing the operands' list of columns, in its order; the
// view of every base column when the list is that.
view_ptr showing_columns(const view_ptr& merged, const std::vector<std::string>& names)
{
    const auto all = merged->column_views();
    const bool every_column = all.size() == names.size() && std::equal(all.begin(), all.end(), names.begin(),
                                                                       [](const auto& column, const std::string& name) {
                                                                           return column->name() == name;
                                                                       });
    if (every_column) {
        return merged;
    }
    std::unordered_map<std::string, std::shared_ptr<heimdall::column_view>> named;
    for (const auto& column : all) {
        named.emplace(column->name(), column);
    }
    heimdall_common::column_list shown;
    shown.reserve(names.size());
    for (const auto& name : names) {
        const auto found = named.find(name);
        if (found == named.end()) {
            // The base lost the column between the two reads of its list.
            throw exception("Column " + name + " is missing in the dataset.");
        }
        shown.push_back(found->second);
    }
    // The columns of one row selection.
    return std::make_shared<heimdall_common::chained_dataset>(merged, std::move(shown), true);
}

// A set of rows: one held more than once counts once.
void distinct_rows(row_list& rows)
{
    ascending_rows(rows);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

} // namespace

selection_form unwrap_selection(const view_ptr& operand)
{
    view_ptr base = base_of(operand);
    // Each side's columns from one state: the base may be a writable
    // dataset whose columns another thread changes meanwhile.
    const auto columns = operand->column_views();
    if (columns.empty()) {
        return {base, std::nullopt};
    }
    const auto base_columns = base->column_views();
    std::unordered_map<std::string, const heimdall::column_view*> base_named;
    for (const auto& column : base_columns) {
        base_named.emplace(column->name(), column.get());
    }
    const bool whole = columns.size() == base_columns.size();
    const heimdall_common::impl::filtered_column* first = nullptr;
    bool every_column_selects = true;
    // Whether each column is the base's column of its name, unchanged, over
    // the selection (no computed or renamed column).
    bool own_columns = true;
    std::vector<std::string> names;
    names.reserve(columns.size());
    for (const auto& column : columns) {
        const auto found = base_named.find(column->name());
        if (found == base_named.end()) {
            return {operand, std::nullopt};
        }
        names.push_back(column->name());
        const auto* filtered = dynamic_cast<const heimdall_common::impl::filtered_column*>(column.get());
        if (filtered == nullptr) {
            every_column_selects = false;
            own_columns = false;
            continue;
        }
        if (filtered->source().get() != found->second) {
            own_columns = false;
        }
        if (first == nullptr) {
            first = filtered;
        } else if (!same_rows(first->rows(), filtered->rows())) {
            every_column_selects = false;
        }
    }
    // A result whose columns are not all the same selection of rows is not a
    // set of base rows: combining it row by row would mix rows of different
    // columns.
    if (!every_column_selects || first == nullptr) {
        return {whole ? base : operand, std::nullopt};
    }
    if (!own_columns) {
        return whole ? selection_form{base, first->rows(), {}, true} : selection_form{operand, std::nullopt};
    }
    return {base, first->rows(), std::move(names), whole};
}

row_list intersect_rows(row_list left, row_list right)
{
    distinct_rows(left);
    distinct_rows(right);
    row_list out;
    out.reserve(std::min(left.size(), right.size()));
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (left[i] < right[j]) {
            ++i;
        } else if (right[j] < left[i]) {
            ++j;
        } else {
            out.push_back(left[i]);
            ++i;
            ++j;
        }
    }
    return out;
}

row_list union_rows(row_list left, row_list right)
{
    distinct_rows(left);
    distinct_rows(right);
    row_list out;
    out.reserve(left.size() + right.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (left[i] < right[j]) {
            out.push_back(left[i++]);
        } else if (right[j] < left[i]) {
            out.push_back(right[j++]);
        } else {
            out.push_back(left[i]);
            ++i;
            ++j;
        }
    }
    out.insert(out.end(), left.begin() + static_cast<std::ptrdiff_t>(i), left.end());
    out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(j), right.end());
    return out;
}

row_list difference_rows(row_list left, row_list right)
{
    distinct_rows(left);
    distinct_rows(right);
    row_list out;
    out.reserve(left.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (left[i] < right[j]) {
            out.push_back(left[i++]);
        } else if (right[j] < left[i]) {
            ++j;
        } else {
            ++i;
            ++j;
        }
    }
    out.insert(out.end(), left.begin() + static_cast<std::ptrdiff_t>(i), left.end());
    return out;
}

row_list union_all_rows(row_list left, row_list right)
{
    ascending_rows(left);
    ascending_rows(right);
    row_list out(left.size() + right.size());
    std::merge(left.begin(), left.end(), right.begin(), right.end(), out.begin());
    return out;
}

row_list intersect_all_rows(row_list left, row_list right)
{
    ascending_rows(left);
    ascending_rows(right);
    row_list out;
    out.reserve(std::min(left.size(), right.size()));
    std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
    return out;
}

row_list difference_all_rows(row_list left, row_list right)
{
    ascending_rows(left);
    ascending_rows(right);
    row_list out;
    out.reserve(left.size());
    std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(out));
    return out;
}

row_list cut_window(row_list rows, std::int64_t offset, std::int64_t limit)
{
    const auto n = static_cast<std::int64_t>(rows.size());
    const std::int64_t start = std::max<std::int64_t>(offset, 0);
    if (limit <= 0 || start >= n) {
        return {};
    }
    // start < n here, so n - start cannot overflow, and the end never passes n.
    const std::int64_t end = limit >= n - start ? n : start + limit;
    if (start == 0 && end == n) {
        return rows;
    }
    return row_list(rows.begin() + start, rows.begin() + end);
}

view_ptr combine_results(const view_ptr& left, const view_ptr& right, const hsql::SetOperationClause& operation)
{
    return combine_results(left, right, operation, closing_operations{&operation});
}

bool has_set_order(const hsql::SetOperationClause& clause) noexcept
{
    return clause.order != nullptr && !clause.order->empty();
}

view_ptr combine_results(const view_ptr& left, const view_ptr& right, const hsql::SetOperationClause& operation,
                         const closing_operations& closing, operand_forms forms)
{
    // The windows up to the first ORDER BY cut the merged rows; that one's
    // and every later one cut the rows its ordering put in order.
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    windows.reserve(closing.size());
    for (const hsql::SetOperationClause* clause : closing) {
        if (has_set_order(*clause)) {
            break;
        }
        if (clause->limit != nullptr) {
            windows.push_back(parsing_helpers::limit_and_offset(clause->limit));
        }
    }
    const auto l = unwrap_selection(left);
    const auto r = unwrap_selection(right);
    const bool same_base = l.selection && r.selection && l.base.get() == r.base.get();
    // One list of the base's own columns on both sides is kept for the
    // result; other results over the same base combine only as whole rows.
    const bool same_list = same_base && !l.shown.empty() && l.shown == r.shown;
    if (!same_list && !(same_base && l.whole && r.whole)) {
        switch (operation.set_kind) {
        case hsql::SetKind::intersect: throw exception("Can't compute intersection of two independent datasets.");
        case hsql::SetKind::except: throw exception("Can't compute difference of two independent datasets.");
        default: return heimdall_common::merge_datasets(left, right);
        }
    }
    row_list left_rows = l.selection->materialize();
    row_list right_rows = r.selection->materialize();
    row_list rows;
    if (operation.all) {
        // Rows are compared by identity: a statement's result holds a row
        // once, the result of set operations as often as its UNION ALL
        // kept it, and the ALL forms count those repeats as SQL's bags do.
        if (!forms.left_combined) {
            distinct_rows(left_rows);
        }
        if (!forms.right_combined) {
            distinct_rows(right_rows);
        }
        switch (operation.set_kind) {
        case hsql::SetKind::intersect: rows = intersect_all_rows(std::move(left_rows), std::move(right_rows)); break;
        case hsql::SetKind::except: rows = difference_all_rows(std::move(left_rows), std::move(right_rows)); break;
        default: rows = union_all_rows(std::move(left_rows), std::move(right_rows)); break;
        }
    } else {
        switch (operation.set_kind) {
        case hsql::SetKind::intersect: rows = intersect_rows(std::move(left_rows), std::move(right_rows)); break;
        case hsql::SetKind::except: rows = difference_rows(std::move(left_rows), std::move(right_rows)); break;
        default: rows = union_rows(std::move(left_rows), std::move(right_rows)); break;
        }
    }
    for (const auto& [offset, limit] : windows) {
        rows = cut_window(std::move(rows), offset, limit);
    }
    auto selection = rows.empty() ? icm::index_mapping_t<long>() : icm::index_mapping_t<long>::list(std::move(rows));
    auto merged = heimdall_common::make_chained_dataset(l.base, selection);
    return same_list ? showing_columns(merged, l.shown) : merged;
}

} // namespace impl

async::promise<view_ptr> apply_set_operation(view_ptr left, view_ptr right, const hsql::SetOperationClause& operation,
                                             const nd::array& parameter_row, const set_order_function& order)
{
    return apply_set_operation(std::move(left), std::move(right), operation, closing_operations{&operation},
                               parameter_row, order);
}

async::promise<view_ptr> apply_set_operation(view_ptr left, view_ptr right, const hsql::SetOperationClause& operation,
                                             closing_operations closing, const nd::array& parameter_row,
                                             const set_order_function& order)
{
    return apply_set_operation(std::move(left), std::move(right), operation, std::move(closing), operand_forms{},
                               parameter_row, order);
}

async::promise<view_ptr> apply_set_operation(view_ptr left, view_ptr right, const hsql::SetOperationClause& operation,
                                             closing_operations closing, operand_forms forms,
                                             const nd::array& parameter_row, const set_order_function& order)
{
    view_ptr combined;
    try {
        combined = impl::combine_results(left, right, operation, closing, forms);
    } catch (...) {
        return async::make_error_promise<view_ptr>(std::current_exception());
    }
    // The clauses before the first ORDER BY were cut with the merge; from
    // there on each orders (when it has an ORDER BY) and then cuts.
    const auto first_ordered = std::find_if(closing.begin(), closing.end(),
                                            [](const hsql::SetOperationClause* c) { return impl::has_set_order(*c); });
    closing.erase(closing.begin(), first_ordered);
    if (closing.empty()) {
        return async::make_fulfilled_promise(std::move(combined));
    }
    if (!order) {
        return async::make_error_promise<view_ptr>(
            std::make_exception_ptr(exception("ORDER BY of a set operation is not supported here.")));
    }
    // Each ordering starts from the one before; the first from the merge.
    async::promise<view_ptr> ordered = order(std::move(combined), *closing.front(), parameter_row);
    for (std::size_t i = 1; i < closing.size(); ++i) {
        ordered =
            std::move(ordered).then([clause = closing[i], parameter_row, order](
                                        view_ptr result) { return order(std::move(result), *clause, parameter_row); },
                                    impl::evaluation_target());
    }
    return ordered;
}

} // namespace sqx
