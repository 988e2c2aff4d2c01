/*
 * Keeps the values of uniquely indexed columns distinct across a commit, in two stages. The
 * pending updates are first gathered per column, and the commit's own values are compared with
 * each other without reading stored rows. A callback placed on the transaction then receives the
 * snapshot the commit follows, translates the container's row ids into that snapshot's ids, opens
 * a view of it and looks up every column's values there. The column list is shared and constant,
 * so the callback and its continuation can read it after the installing call has returned.
 */
#include "morvenic/index/unique/commit_uniqueness.hpp"

#include "async/when_all.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/container/row_id_mapping.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/unique/unique_index_checks.hpp"
#include "morvenic/index/unique/uniqueness_check.hpp"

namespace morvenic::impl {

// Fills only the id, name, dtype and updates. `new_values` stays null and `created_in_commit`
// false, so a caller with appended rows or a new column must set them before the checks run.
unique_columns collect_unique_columns(const data_container_base& container, const row_id_set& deleted)
{
    unique_columns found;
    for (const auto& [id, view] : container.columns()) {
        const auto* holder = dynamic_cast<const unique_index_holder*>(view->holder().get());
        if (holder == nullptr) {
            continue;
        }
        unique_column_info info;
        info.column_id = id;
        info.column_name = view->name();
        info.value_dtype = holder->value_dtype();
        // A view that is not a writable column has no pending updates, yet it is still listed,
        // because appended values may be added to its entry.
        if (const auto* writable = dynamic_cast<const column*>(view.get())) {
            info.updates = writable->pending_updates();
        }
        // A row the change deletes keeps none of its pending values.
        std::erase_if(info.updates, [&](const auto& update) { return deleted.contains(update.first); });
        found.push_back(std::move(info));
    }
    return found;
}

void check_commit_uniqueness(const unique_columns& columns)
{
    for (const auto& info : columns) {
        check_unique_values(info.column_name, info.value_dtype, info.new_values, info.updates);
    }
}

namespace {

// Checks the commit's values of a unique column against the rows of the
// state the commit follows: the rows its index blocks cover through their
// posting segments, the rows after them by reading them. The rows the commit
// rewrites do not count for its updates.
async::promise<void> check_column_against(std::shared_ptr<data_container_view> view, const unique_column_info& info,
                                          std::map<std::uint64_t, nd::array> mapped_updates,
                                          const row_id_set& mapped_deletions)
{
    // The column is copied out while the state is held, since the found pointer refers into the
    // view; the shared pointer remains usable after the lock is released.
    std::shared_ptr<column_view> column;
    view->with_state([&] {
        const auto* found = view->find_column_locked(info.column_id);
        if (found == nullptr) {
            // Absence is accepted only for a column this commit creates, which has no stored rows
            // to collide with. For any other column it is an error, as skipping it would let
            // duplicates through.
            if (!info.created_in_commit) {
                throw heimdall::column_does_not_exist(static_cast<std::int64_t>(info.column_id));
            }
            return;
        }
        column = *found;
    });
    // Updates may be empty here although `info.updates` is not, when the followed state had
    // already deleted all the rewritten rows.
    if (column == nullptr || (info.new_values.is_null() && mapped_updates.empty())) {
        return async::make_fulfilled_void();
    }
    unique_change change{info.new_values, std::move(mapped_updates), mapped_deletions};
    // The view is the checks' container: it stays alive until they settle.
    return check_stored_duplicates(column, change).then([view] {}, async::continuation_target::any_thread());
}

} // namespace

void install_uniqueness_validation(morvlog::transaction& transaction, std::shared_ptr<const unique_columns> columns,
                                   row_id_set deleted, std::shared_ptr<morvlog::morvlog> log,
                                   std::shared_ptr<morvlog::branch> branch,
                                   std::shared_ptr<datafile_reader_cache> readers)
{
    // The log, branch and reader cache are captured as shared pointers because the callback runs
    // after this function returns.
    transaction.check_snapshot = [columns, deleted = std::move(deleted), log, branch,
                                  readers](const std::shared_ptr<morvlog::snapshot>& follows) {
        const auto mapping = build_row_id_mapping(follows);
        // The deleted rows as the state followed knows them; one it deleted
        // itself (0) holds nothing already.
        auto mapped_deletions = std::make_shared<row_id_set>();
        for (const auto& [first, count] : deleted.runs()) {
            // Deleted ids are kept as runs of first and count: a run of 5 and 3 visits 5, 6 and 7,
            // each mapped on its own because neighbours need not stay adjacent in the followed
            // state.
            for (std::uint64_t id = first; id < first + count; ++id) {
                if (const auto to = mapping(id); to != 0) {
                    mapped_deletions->insert(to);
                }
            }
        }
        // One map per column, in the order of `columns`, including empty ones: the continuation
        // pairs the two by index.
        auto mapped = std::make_shared<std::vector<std::map<std::uint64_t, nd::array>>>();
        for (const auto& info : *columns) {
            auto& column_updates = mapped->emplace_back();
            for (const auto& [row_id, value] : info.updates) {
                const auto to = mapping(row_id);
                // An update to a row the followed state deleted is dropped; there is no stored row
                // left whose old value would have to be ignored.
                if (to != 0) {
                    column_updates[to] = value;
                }
            }
        }
        std::optional<std::string> version;
        if (!follows->version.empty()) {
            version = follows->version;
        }
        return data_container_view::open(branch, std::move(version), log, readers)
            .then([columns, mapped, mapped_deletions](std::shared_ptr<data_container_view> view) {
                std::vector<async::promise<void>> checks;
                for (std::size_t i = 0; i < columns->size(); ++i) {
                    // Each column's map is moved out, as it is needed once, while the deletions
                    // are shared by all columns and copied into each change.
                    checks.push_back(
                        check_column_against(view, (*columns)[i], std::move((*mapped)[i]), *mapped_deletions));
                }
                return async::when_all(std::move(checks));
            });
    };
}

} // namespace morvenic::impl
