/*
 * Joins two FROM items on one equality between columns. join_tables resolves both items, lets
 * join_key_columns match each with its half of the ON condition, reads the keys and passes them to
 * schedule_join; joined_table then turns the resulting row pairing into one table of restricted
 * views. The resolved tables, the join description and the row counts are held by shared pointers,
 * since later stages may run after join_tables has returned. The cancel flag is checked again
 * before the keys are matched and before the joined table is built.
 */
#include "sqx/executor/joins.hpp"

#include <chrono>
#include <tuple>

#include "async/combine.hpp"
#include "async/continuation_target.hpp"
#include "heimdall_common/chained_dataset_view.hpp"
#include "heimdall_common/resized_column.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/compile/parsing_context.hpp"
#include "sqx/executor/from_resolution.hpp"

namespace sqx {
namespace impl {
namespace {

using column_ptr = std::shared_ptr<heimdall::column_view>;

column_ptr column_named(const heimdall::dataset_view& view, const std::string& name)
{
    return view.column_view_named(name);
}

column_ptr first_column_named(const table& t, const std::string& name)
{
    // When several sources hold the name, the first in the container's order wins; null means that
    // none does.
    for (const auto& [alias, view] : t.datasets) {
        if (auto column = column_named(*view, name)) {
            return column;
        }
    }
    return nullptr;
}

nd::dtype key_dtype(const heimdall::column_view& column)
{
    return column.type().element_type().dtype();
}

// A side of an outer join may carry the missing-row marker: the side's row
// count when its keys were read. The side is first padded so that the marker
// names an empty row of every column, even when the side's columns are
// already row selections (whose chaining would otherwise read one past their
// selection) and also when the side has grown since its keys were read.
std::shared_ptr<heimdall::dataset_view> restricted(const std::shared_ptr<heimdall::dataset_view>& view,
                                                   const icm::index_mapping_t<long>& rows, bool may_miss, long marker)
{
    // With 3 rows at key reading the marker is 3, one past the last real index, so padding has to
    // come before the row selection. A side that can't miss rows holds no marker and is chained as
    // it is.
    if (may_miss) {
        return heimdall_common::make_chained_dataset(heimdall_common::make_marker_padded_dataset(view, marker), rows);
    }
    return heimdall_common::make_chained_dataset(view, rows);
}

} // namespace

// The side tells which half of the ON condition the table matched, not where it stands in the
// join: in `a JOIN b ON b.id = a.key`, alias a equals right_table and yields side 1 with column
// key, while b yields side 0 with column id.
join_key resolve_join_column(const table& t, const std::string& alias, const from_forms::join& join)
{
    const auto by_alias = [&](const std::string& name, int side) {
        if (auto column = first_column_named(t, name)) {
            return join_key{side, std::move(column)};
        }
        // A matching qualifier is binding: a missing column throws here instead of falling back to
        // the unqualified names.
        throw parser_error("JOIN column " + name + " is missing in the dataset " + alias + ".");
    };
    // Without the empty check, an item with no alias would match an unqualified column, whose
    // table name is empty too, and would lose the fallback below.
    if (!alias.empty() && alias == join.left_table) {
        return by_alias(join.left_column, 0);
    }
    if (!alias.empty() && alias == join.right_table) {
        return by_alias(join.right_column, 1);
    }
    // Reached when neither qualifier names this item. Only a half written without a qualifier may
    // be tried, since a qualified one names some other alias.
    if (join.left_table.empty()) {
        if (auto column = first_column_named(t, join.left_column)) {
            return {0, std::move(column)};
        }
    }
    if (join.right_table.empty()) {
        if (auto column = first_column_named(t, join.right_column)) {
            return {1, std::move(column)};
        }
    }
    throw parser_error("JOIN columns " + join.left_column + ", " + join.right_column + " are missing in the dataset.");
}

std::pair<column_ptr, column_ptr> join_key_columns(const table& left, const std::string& left_alias, const table& right,
                                                   const std::string& right_alias, const from_forms::join& join)
{
    auto l = resolve_join_column(left, left_alias, join);
    auto r = resolve_join_column(right, right_alias, join);
    // Both items matched the same half, so the other half has no column. With `ON x = y` and x in
    // both tables, each lookup returns side 0 and the error names y.
    if (l.side == r.side) {
        throw parser_error("Could not find column " + (l.side == 0 ? join.right_column : join.left_column) +
                           " in joining datasets.");
    }
    const nd::dtype ld = key_dtype(*l.column);
    const nd::dtype rd = key_dtype(*r.column);
    if (ld == nd::dtype::object && rd != ld) {
        throw parser_error("Can't join json tensor with non-json tensor.");
    }
    if (ld == nd::dtype::str && rd != ld) {
        throw parser_error("Can't join text tensor with non-text tensor.");
    }
    // The pair follows the joined items, left item first, whatever the order in ON.
    return {std::move(l.column), std::move(r.column)};
}

table joined_table(const table& left, const table& right, const row_pairing& rows, const side_rows& counts,
                   const from_forms::join& join)
{
    // A row can be missing on the left in a full (1) or right (3) join, and on the right in a full
    // (1) or left (2) one.
    const bool left_may_miss = join.kind == 1 || join.kind == 3;
    const bool right_may_miss = join.kind == 1 || join.kind == 2;
    table result;
    for (const auto& [alias, view] : left.datasets) {
        result.datasets.emplace(alias, restricted(view, rows.first, left_may_miss, counts.left));
    }
    for (const auto& [alias, view] : right.datasets) {
        if (result.datasets.contains(alias)) {
            throw parser_error(alias.empty() ? std::string("FROM datasets should have alias.")
                                             : "Alias " + alias + " repeats more than once.");
        }
        result.datasets.emplace(alias, restricted(view, rows.second, right_may_miss, counts.right));
    }
    // The names stay in the written order of the ON condition, so the left one may come from the
    // right item.
    result.join_left_column = join.left_column;
    result.join_right_column = join.right_column;
    return result;
}

} // namespace impl

async::promise<table> join_tables(const std::shared_ptr<from_host>& host, const from_forms::join& join,
                                  std::shared_ptr<std::atomic<bool>> run_cancelled)
{
    auto sides = async::combine(resolve_from_item(host, *join.left, run_cancelled),
                                resolve_from_item(host, *join.right, run_cancelled));
    // Only the names and the kind are copied: the unique_ptr sides make the whole struct
    // uncopyable, and `join` may be gone when the continuation runs. The copy's left and right
    // stay null.
    auto spec = std::make_shared<from_forms::join>();
    spec->left_table = join.left_table;
    spec->right_table = join.right_table;
    spec->left_column = join.left_column;
    spec->right_column = join.right_column;
    spec->kind = join.kind;
    return std::move(sides).then(
        [left_alias = join.left->alias.value_or(std::string()), right_alias = join.right->alias.value_or(std::string()),
         spec, run_cancelled](std::tuple<table, table> both) -> async::promise<table> {
            // The second side may arrive inline as the cancel comes.
            if (run_was_cancelled(run_cancelled)) {
                return cancelled_run_stage<table>();
            }
            auto tables = std::make_shared<const std::tuple<table, table>>(std::move(both));
            auto keys =
                impl::join_key_columns(std::get<0>(*tables), left_alias, std::get<1>(*tables), right_alias, *spec);
            const auto start = std::chrono::steady_clock::now();
            // Each side's row count as its keys were read: the marker of a row
            // missing on that side. Written before the pairing is fulfilled,
            // read after.
            auto counts = std::make_shared<impl::side_rows>();
            // The left side's keys may be read here, on this thread, while a
            // cancel comes: the right side's read checks the flag again.
            auto left_keys = impl::compute_join_keys(keys.first, run_cancelled)
                                 .then(
                                     [counts](impl::order_cache cache) {
                                         counts->left = static_cast<long>(cache.records.size());
                                         return cache;
                                     },
                                     async::targets::here());
            auto right_keys = impl::compute_join_keys(keys.second, run_cancelled)
                                  .then(
                                      [counts](impl::order_cache cache) {
                                          counts->right = static_cast<long>(cache.records.size());
                                          return cache;
                                      },
                                      async::targets::here());
            // The key columns are moved only here, after both compute_join_keys calls have been
            // given them.
            return impl::schedule_join(std::move(left_keys), std::move(right_keys), std::move(keys.first),
                                       std::move(keys.second), spec->kind, start, run_cancelled)
                .then(
                    [tables, spec, counts, run_cancelled](impl::row_pairing rows) {
                        // A merge that had started as the cancel came still
                        // ends; its rows are not joined.
                        if (run_was_cancelled(run_cancelled)) {
                            throw async::operation_cancelled();
                        }
                        return impl::joined_table(std::get<0>(*tables), std::get<1>(*tables), rows, *counts, *spec);
                    },
                    async::targets::main_queue());
        },
        async::targets::main_queue());
}

} // namespace sqx
