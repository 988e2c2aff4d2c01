/*
 * Applies the SELECT list to the table of each parameter row and produces one view per row. For a
 * row, the items are compiled against its table, their keys are checked for clashes, the columns
 * are put in order, a promise is made for each, and the view is built once all have finished. A
 * star is expanded late, into the source columns that no other item replaces, so the duplicate
 * check and the expansion both rest on selection_entry_key. Continuations copy the table they
 * need, since they may run on the main queue after select_row has returned.
 */
#include "sqx/select_columns.hpp"

#include <map>
#include <set>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "fmt/format.h"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "heimdall_common/sliced_column.hpp"
#include "nd/range_array.hpp"
#include "sqx/exception.hpp"
#include "sqx/executor_strategies.hpp"

namespace sqx::impl {
namespace {

using async::targets::main_queue;
using column_ptr = std::shared_ptr<heimdall::column_view>;
using key = std::pair<std::string, std::string>;

constexpr std::string_view order_score_column = "_order_score_";

// Every (alias, column name) of the table, aliases ascending, each view's
// columns in order.
template <typename F>
void for_each_source_column(const table& t, F&& f)
{
    for (const auto& [alias, view] : t.datasets) {
        // Null views and null columns are passed over, so the callback can use its column without
        // a test.
        if (!view) {
            continue;
        }
        const std::int32_t n = view->columns_count();
        for (std::int32_t i = 0; i < n; ++i) {
            if (auto column = view->get_column_view(i)) {
                f(alias, column);
            }
        }
    }
}

// The subscripts of a star as the column adapters take them.
nd::dimension_selectors selectors_of(const subscript_list& subscripts)
{
    nd::dimension_selectors out;
    for (const auto& s : subscripts) {
        out.emplace_back(s);
    }
    return out;
}

void check_unique_keys(const std::vector<selection_entry>& entries)
{
    std::set<key> seen;
    for (const auto& entry : entries) {
        const key k = selection_entry_key(entry);
        // The first repeated key ends the check. With x AS a, y AS a both items have the key ("",
        // a) and are refused, while unnamed t.x and u.x have different keys and may stand
        // together. Index 0 is the star, which has its own message.
        if (!seen.insert(k).second) {
            if (entry.index() == 0) {
                throw parser_error("Multiple stars are not allowed in the selection list.");
            }
            throw parser_error(fmt::format(
                "Multiple expressions for tensor '{}.{}' are not allowed in the selection list.", k.first, k.second));
        }
    }
}

async::promise<column_ptr> column_promise(const column_ptr& source, const selection_entry& entry, const table& t)
{
    // A star's source column already exists, so its promise is fulfilled at once and its
    // subscripts are applied by the slicing wrapper.
    if (const auto* star = std::get_if<subscript_list>(&entry)) {
        return async::make_fulfilled_promise(heimdall_common::make_sliced_column(source, selectors_of(*star)));
    }
    const auto& item = std::get<tensor_functor_expression>(entry);
    // This consumes the promise behind item.data although the entry is const, so an entry can be
    // turned into a column just once. The name, references and table are copied into the closure
    // because the entries are gone when select_row returns, possibly before the data arrives.
    return std::move(*item.data).then(
        [name = item.name, references = item.references, t](tensor_functor_expression::async_data data) {
            return make_expression_column(std::move(data), name, references, t);
        },
        main_queue());
}

async::promise<std::shared_ptr<heimdall::dataset_view>> select_row(const selection_input& input, const table& t,
                                                                   const nd::array& parameter_row)
{
    std::vector<selection_entry> entries;
    // Any value of flag_1 other than 1 leaves the select list unread and acts as a single star
    // without subscripts.
    if (input.options.flag_1 == 1) {
        entries.reserve(input.statement.selection.size());
        for (const auto& item : input.statement.selection) {
            entries.push_back(
                make_selection_entry(item.expression, item.alias, t, input.owner, parameter_row, input.options));
        }
    } else {
        entries.emplace_back(subscript_list{});
    }
    check_unique_keys(entries);

    std::vector<async::promise<column_ptr>> columns;
    // Each entry pointer refers into the entries vector, which must therefore stay unchanged while
    // this list is in use. The source is null for an expression.
    for (const auto& [source, entry] : order_result_columns(entries, t)) {
        columns.push_back(column_promise(source, *entry, t));
    }
    return async::when_all(std::move(columns))
        .then([t](std::vector<column_ptr> finished) { return build_result_view(t, std::move(finished)); },
              main_queue());
}

} // namespace

std::pair<std::string, std::string> selection_entry_key(const selection_entry& entry)
{
    if (entry.index() == 0) {
        return {std::string(), "*"};
    }
    const auto& item = std::get<tensor_functor_expression>(entry);
    if (!item.name.empty()) {
        return {std::string(), item.name};
    }
    // No reference fails here just as two do: a constant such as 1 + 2 has no column to borrow a
    // name from and needs an alias too.
    if (item.references.size() != 1) {
        throw parser_error("SELECT tensor expression containing more than one tensor should be aliased.");
    }
    return {item.references.front().table, item.references.front().name};
}

std::vector<std::pair<column_ptr, const selection_entry*>> order_result_columns(
    const std::vector<selection_entry>& entries, const table& t)
{
    std::set<key> taken;
    std::set<std::string, std::less<>> expression_names;
    // All keys are gathered before any star is expanded, so an item written after the star still
    // replaces its column. For *, x + 1 AS x over the columns x and y, the star gives y alone and
    // the expression follows as x.
    for (const auto& entry : entries) {
        auto k = selection_entry_key(entry);
        if (entry.index() == 1) {
            // Kept without the alias, so an expression hides its name in each source: an unnamed
            // t.x also removes u.x from the star.
            expression_names.insert(k.second);
        }
        taken.insert(std::move(k));
    }
    std::vector<std::pair<column_ptr, const selection_entry*>> out;
    for (const auto& entry : entries) {
        if (entry.index() == 1) {
            out.emplace_back(nullptr, &entry);
            continue;
        }
        for_each_source_column(t, [&](const std::string& alias, const column_ptr& column) {
            const std::string& name = column->name();
            if (name == order_score_column || expression_names.contains(name) || taken.contains(key(alias, name))) {
                return;
            }
            out.emplace_back(column, &entry);
        });
    }
    return out;
}

std::shared_ptr<heimdall::dataset_view> build_result_view(const table& t, std::vector<column_ptr> columns)
{
    heimdall_common::column_list list;
    list.reserve(columns.size());
    for (auto& c : columns) {
        list.push_back(std::move(c));
    }
    // The single source is taken with begin(), which needs this size test; a table without
    // datasets takes the path below with an empty source list.
    if (t.datasets.size() == 1) {
        return std::make_shared<heimdall_common::chained_dataset>(t.datasets.begin()->second, std::move(list));
    }
    heimdall_common::view_list sources;
    for (const auto& [alias, view] : t.datasets) {
        sources.push_back(view);
    }
    return std::make_shared<heimdall_common::multiple_chained_dataset>(std::move(sources), std::move(list));
}

async::promise<std::vector<std::shared_ptr<heimdall::dataset_view>>> select_columns(const selection_input& input,
                                                                                   icm::vector<table> per_row)
{
    // Done ahead of the table count check, so the caches are given back even when that check
    // throws.
    input.limits.restore();
    // Without parameters the statement still runs once, with a null parameter row. A parameter
    // array that is present but has no rows sets n to 0 instead.
    std::uint64_t n = 1;
    const bool has_parameters = !input.parameters.is_null();
    if (has_parameters) {
        n = input.parameters.size();
    }
    // Surplus tables are accepted, and the first n are used.
    if (per_row.size() < n) {
        throw exception(fmt::format("The execution context returned {} tables for {} parameter rows.",
                                    per_row.size(), n));
    }
    std::vector<async::promise<std::shared_ptr<heimdall::dataset_view>>> rows;
    rows.reserve(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const nd::array parameter_row = has_parameters ? nd::range(input.parameters, j, j + 1) : nd::array();
        rows.push_back(select_row(input, per_row[j], parameter_row));
    }
    return async::when_all(std::move(rows));
}

} // namespace sqx::impl
