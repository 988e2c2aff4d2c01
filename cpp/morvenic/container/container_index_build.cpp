// Building the index blocks that the holders of a writable container miss,
// after a commit or on request, committed as one transaction of their own.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "base/out_of_memory.hpp"
#include "base/progress_bar.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/container/row_id_mapping.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/index_holder.hpp"
#include "morvlog/log/morvlog.hpp"

namespace morvenic {

namespace {

using block_list = std::vector<std::unique_ptr<impl::add_indexed_block_op>>;

// The rows a planned block reads: every row id of its run and the last one
// in row order.
struct planned_rows {
    impl::row_id_set rows;
    std::uint64_t last = 0;
};

// The rows each built block indexed, by block: what the commit checks
// against the commits its transaction follows.
using indexed_spans = std::map<const morvlog::operation*, impl::row_id_set>;

struct build_state {
    std::shared_ptr<data_container> container;
    std::vector<std::shared_ptr<impl::index_holder>> holders;
    // The column of each holder, which labels its progress bar.
    std::vector<std::string> names;
    std::vector<block_list> built;
    std::shared_ptr<indexed_spans> spans = std::make_shared<indexed_spans>();
};

// The caller holds the state lock.
std::vector<impl::index_holder::block_range> ranges_of_locked(const data_container& container,
                                                              const impl::index_holder& holder)
{
    const auto& ids = container.row_ids();
    return impl::pending_block_ranges(holder, holder.indexed_rows(ids), ids.size(), container.indexing_mode(),
                                      [&ids](std::uint64_t position) { return ids.row_id_at(position); });
}

// The ranges still to index and the rows each of them covers now.
std::pair<std::vector<impl::index_holder::block_range>, std::vector<planned_rows>>
ranges_of(const data_container& container, const impl::index_holder& holder)
{
    return container.with_state([&] {
        auto ranges = ranges_of_locked(container, holder);
        const auto& ids = container.row_ids();
        std::vector<planned_rows> rows;
        rows.reserve(ranges.size());
        for (const auto& range : ranges) {
            const auto position = ids.position_of(range.first_row_id);
            rows.push_back({impl::row_id_set_at_positions(ids, position, range.rows),
                            range.rows == 0 ? range.first_row_id : ids.row_id_at(position + range.rows - 1)});
        }
        return std::make_pair(std::move(ranges), std::move(rows));
    });
}

// Drops, from the first block that does not continue the rows covered before
// it, that block and every later one, and logs why. The integrity report
// tells what the stored blocks show, and a dropped block is never stored.
void keep_contiguous_blocks(data_container& container, const impl::index_holder& holder, block_list& blocks)
{
    const auto refusal = container.with_state([&]() -> std::optional<impl::integrity_issue> {
        const auto& ids = container.row_ids();
        auto expected = holder.indexed_rows(ids);
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            const auto range = impl::resolve_block_range(*blocks[k], ids);
            if (auto refused = impl::block_refusal(range.first_row_id, expected, ids)) {
                blocks.resize(k);
                return refused;
            }
            expected += range.rows;
        }
        return std::nullopt;
    });
    if (refusal) {
        base::log_warning("morvenic", "An index block built for column '{}' was not committed: {} ({})",
                          holder.column() ? holder.column()->name() : std::string(), refusal->message,
                          refusal->details);
    }
}

// Records in each block the last row it indexed, and the rows it indexed
// for the commit's check. Block k was built from range k.
void note_indexed_rows(build_state& state, block_list& blocks, const std::vector<planned_rows>& planned,
                       const std::vector<impl::index_holder::block_range>& ranges)
{
    for (std::size_t k = 0; k < blocks.size() && k < planned.size(); ++k) {
        auto* rows = std::get_if<impl::index_row_range>(&blocks[k]->range);
        if (rows == nullptr || rows->begin != ranges[k].first_row_id || rows->size != planned[k].rows.size()) {
            continue;
        }
        rows->last = planned[k].last;
        state.spans->emplace(blocks[k].get(), planned[k].rows);
    }
}

// Settles `handle` as `from` settles.
template <typename T>
void pass_on(async::handle_base<T> handle, async::promise<T> from)
{
    std::move(from).then([handle](async::result<T>&& r) mutable { async::forward_to(handle, std::move(r)); });
}

// The error of a failed build of one column's index, naming the column.
std::exception_ptr build_failure(const std::string& column, const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc& e) {
        // Still a lack of memory, which the next build may not meet.
        return std::make_exception_ptr(
            base::out_of_memory(fmt::format("Building the index of column '{}' failed: {}", column, e.what())));
    } catch (const base::out_of_memory& e) {
        return std::make_exception_ptr(
            base::out_of_memory(fmt::format("Building the index of column '{}' failed: {}", column, e.what())));
    } catch (const std::exception& e) {
        return std::make_exception_ptr(
            morvenic::exception(fmt::format("Building the index of column '{}' failed: {}", column, e.what())));
    } catch (...) {
        return std::make_exception_ptr(
            morvenic::exception(fmt::format("Building the index of column '{}' failed", column)));
    }
}

// Builds holder `i` and the ones after it, one after another.
async::promise<void> build_from(std::shared_ptr<build_state> state, std::size_t i)
{
    if (i == state->holders.size()) {
        return async::make_fulfilled_void();
    }
    const auto& holder = state->holders[i];
    if (state->container->indexing_mode() == indexing_mode::off) {
        state->built.emplace_back();
        return build_from(std::move(state), i + 1);
    }
    auto [ranges, planned] = ranges_of(*state->container, *holder);
    if (ranges.empty()) {
        state->built.emplace_back();
        return build_from(std::move(state), i + 1);
    }
    // One bar per holder, on line i of the group that the build opened. The
    // holder builds its blocks one after another, so the bar's updates come
    // one at a time.
    auto bar = std::make_shared<base::progress_bar>(state->names[i], static_cast<std::int32_t>(i));
    const bool on_terminal = base::progress_bar::on_terminal();
    if (on_terminal) {
        bar->render();
    }
    auto advance = [bar, on_terminal](double fraction) {
        bar->fraction = std::max(bar->fraction, static_cast<float>(fraction));
        if (on_terminal) {
            bar->render();
        }
    };
    async::promise<block_list> building = [&] {
        try {
            return holder->build_blocks(ranges, std::move(advance));
        } catch (...) {
            return async::make_error_promise<block_list>(std::current_exception());
        }
    }();
    auto [handle, result] = async::make_promise_handle<void>();
    std::move(building).then(
        [state, i, handle, planned = std::move(planned), ranges](async::result<block_list>&& r) mutable {
            if (!r.has_value()) {
                if (r.has_exception()) {
                    handle.set_exception(build_failure(state->names[i], r.exception()));
                } else {
                    handle.cancel();
                }
                return;
            }
            auto blocks = std::move(r.value());
            // The blocks reach the holder only once their transaction has
            // committed; a block that would not continue the holder's rows is
            // dropped here, with the ones after it, so that the log never
            // records a block its readers refuse.
            try {
                keep_contiguous_blocks(*state->container, *state->holders[i], blocks);
                note_indexed_rows(*state, blocks, planned, ranges);
            } catch (...) {
                handle.set_exception(build_failure(state->names[i], std::current_exception()));
                return;
            }
            state->built.push_back(std::move(blocks));
            pass_on(handle, build_from(state, i + 1));
        });
    return std::move(result);
}

async::promise<std::shared_ptr<build_state>> build_indexes(std::shared_ptr<data_container> container)
{
    auto state = std::make_shared<build_state>();
    state->container = container;
    container->with_state([&] {
        if (container->indexing_mode() != indexing_mode::off) {
            for (const auto& [id, view] : container->columns()) {
                auto holder = std::dynamic_pointer_cast<impl::index_holder>(view->holder());
                if (holder && !ranges_of_locked(*container, *holder).empty()) {
                    state->holders.push_back(std::move(holder));
                    state->names.push_back(view->name());
                }
            }
        }
    });
    if (!state->holders.empty()) {
        base::progress_bar::open_group(static_cast<std::int32_t>(state->holders.size()));
    }
    return build_from(state, 0).then([state] { return state; });
}

// Drops from the transaction every block a row of which the commits it
// follows have deleted (or moved out of place), and the later blocks of the
// same column, which would no longer continue its rows; then remaps the row
// ids of what is left. A block's run of rows is read by position when the
// log is replayed, so a block whose rows lost one would be read over the
// wrong rows. Returns whether a block was dropped.
bool check_and_remap(morvlog::transaction& t, const indexed_spans& spans,
                     const std::shared_ptr<morvlog::snapshot>& follows)
{
    const auto mapping = impl::build_row_id_mapping(follows);
    std::set<std::uint32_t> refused_columns;
    auto& ops = t.operations;
    const auto dropped = std::remove_if(ops.begin(), ops.end(), [&](const morvlog::operation_ptr& op) {
        const auto* block = dynamic_cast<const impl::add_indexed_block_op*>(op.get());
        if (block == nullptr) {
            return false;
        }
        if (refused_columns.contains(block->columnId)) {
            return true;
        }
        const auto span = spans.find(op.get());
        if (span == spans.end()) {
            return false;
        }
        for (const auto& [first, count] : span->second.runs()) {
            for (std::uint64_t id = first; id < first + count; ++id) {
                if (mapping(id) == 0) {
                    refused_columns.insert(block->columnId);
                    base::log_info("morvenic",
                                   "An index block of column {} was not committed: a row it indexed was deleted "
                                   "meanwhile; its rows are indexed again",
                                   block->columnId);
                    return true;
                }
            }
        }
        return false;
    });
    ops.erase(dropped, ops.end());
    for (auto& op : ops) {
        if (auto* rows = dynamic_cast<impl::row_id_container_operation*>(op.get())) {
            rows->remap_row_ids(mapping);
        }
    }
    return !refused_columns.empty();
}

// Abandons the transaction (its lock released at once) and fails with the
// build's error.
async::promise<std::string> abandon_build(std::shared_ptr<data_container> self,
                                          std::shared_ptr<morvlog::transaction> transaction, std::exception_ptr error)
{
    auto [handle, result] = async::make_promise_handle<std::string>();
    self->log()->abandon(std::move(transaction)).then([handle, error](async::result<void>&&) mutable {
        handle.set_exception(error);
    });
    return std::move(result);
}

// How many times a build runs again for blocks that a delete committed
// meanwhile kept out of its commit.
constexpr int rebuild_rounds = 3;

} // namespace

async::promise<std::string> data_container::commit_with_mode(std::shared_ptr<morvlog::transaction> transaction)
{
    const bool off = compaction_mode() == morvenic::compaction_mode::off;
    std::optional<morvlog::compactor> merge;
    if (!off) {
        merge = make_compactor();
    }
    return log()->commit(std::move(transaction), std::move(merge), off);
}

async::promise<std::string>
data_container::build_and_commit_indexes(std::shared_ptr<morvlog::transaction> lock_transaction)
{
    return build_and_commit_indexes(std::move(lock_transaction), rebuild_rounds);
}

async::promise<std::string>
data_container::build_and_commit_indexes(std::shared_ptr<morvlog::transaction> lock_transaction, int rounds_left)
{
    auto self = std::static_pointer_cast<data_container>(base_handle());
    lock_transaction->message = "Build indexes";
    auto refused = std::make_shared<std::atomic<bool>>(false);
    auto built = refresh().then([self](bool) { return build_indexes(self); });
    auto [handle, result] = async::make_promise_handle<std::string>();
    std::move(built).then([self, lock_transaction, refused, rounds_left,
                           handle](async::result<std::shared_ptr<build_state>>&& r) mutable {
        if (!r.has_value()) {
            // Nothing of the build is committed: the transaction leaves the
            // queue and its lock is let go before the error is reported.
            pass_on(handle,
                    abandon_build(self, lock_transaction,
                                  r.has_exception()
                                      ? r.exception()
                                      : std::make_exception_ptr(morvenic::exception("The index build was cancelled"))));
            return;
        }
        const auto state = std::move(r.value());
        bool any = false;
        for (auto& list : state->built) {
            for (auto& op : list) {
                lock_transaction->operations.push_back(std::move(op));
                any = true;
            }
        }
        if (any && !lock_transaction->on_snapshot) {
            lock_transaction->on_snapshot = [target = lock_transaction.get(), spans = state->spans,
                                             refused](const std::shared_ptr<morvlog::snapshot>& follows) {
                if (check_and_remap(*target, *spans, follows)) {
                    refused->store(true);
                }
            };
        }
        auto committed =
            self->commit_with_mode(lock_transaction).then([self, lock_transaction, state](std::string version) {
                // The commit is durable: the holders take the blocks as the
                // log now holds them (their row ids remapped over commits
                // that came first). A refresh that ran meanwhile has applied
                // them already from the log.
                self->with_state([&] {
                    for (const auto& op : lock_transaction->operations) {
                        const auto* block = dynamic_cast<const impl::add_indexed_block_op*>(op.get());
                        if (block == nullptr || !self->columns().contains(block->columnId)) {
                            continue;
                        }
                        const auto holder = std::dynamic_pointer_cast<impl::index_holder>(
                            self->columns().at(block->columnId)->holder());
                        const auto refused_block = holder ? holder->check_block(*block, self->row_ids()) : std::nullopt;
                        if (!refused_block || refused_block->code != "duplicate_index_data") {
                            self->apply_index_block(*block);
                        }
                    }
                });
                return version;
            });
        if (rounds_left <= 0) {
            pass_on(handle, std::move(committed));
            return;
        }
        // Blocks kept out of the commit are built again, over the rows as
        // they stand now, under a new hold of the lock (another builder that
        // holds it covers them).
        pass_on(handle, std::move(committed).then([self, refused, rounds_left](std::string version) {
            if (!refused->load()) {
                return async::make_fulfilled_promise(std::move(version));
            }
            return morvlog::lock::acquire(self->log()->manager()->writer, self->branch()->id(), "index",
                                          morvlog::work_lock_lease())
                .then([self, rounds_left, version](morvlog::lock held) -> async::promise<std::string> {
                    if (!held.held()) {
                        return async::make_fulfilled_promise(version);
                    }
                    auto again = self->log()->begin_transaction(self->branch(), std::move(held));
                    return self->build_and_commit_indexes(again, rounds_left - 1).then([version](std::string next) {
                        return next.empty() ? version : next;
                    });
                });
        }));
    });
    return std::move(result);
}

async::promise<std::string>
data_container::build_indexes_on_request(std::shared_ptr<morvlog::transaction> lock_transaction)
{
    if (!lock_transaction) {
        return async::make_fulfilled_promise(std::string());
    }
    return build_and_commit_indexes(std::move(lock_transaction));
}

async::promise<void> data_container::run_index_build_after_commit()
{
    if (log()->open_transaction_holds_lock() || indexing_mode() == morvenic::indexing_mode::off) {
        return async::make_fulfilled_void();
    }
    if (const auto held = snapshot(); held && held->raw && !held->raw->compactions_in_flight.empty()) {
        return async::make_fulfilled_void();
    }
    if (has_uncommitted_changes()) {
        return async::make_fulfilled_void();
    }
    // The lock is taken only when a holder has rows for a block: without
    // any, the build would find nothing and commit nothing. Rows that other
    // writers commit meanwhile are built after their own commits.
    const bool pending = with_state([&] {
        for (const auto& [id, view] : columns()) {
            const auto holder = std::dynamic_pointer_cast<impl::index_holder>(view->holder());
            if (holder && !ranges_of_locked(*this, *holder).empty()) {
                return true;
            }
        }
        return false;
    });
    if (!pending) {
        return async::make_fulfilled_void();
    }
    auto self = std::static_pointer_cast<data_container>(base_handle());
    return morvlog::lock::acquire(log()->manager()->writer, branch()->id(), "index", morvlog::work_lock_lease())
        .then([self](morvlog::lock held) -> async::promise<void> {
            // Another writer is building this branch's indexes; it covers
            // these rows too.
            if (!held.held()) {
                return async::make_fulfilled_void();
            }
            auto transaction = self->log()->begin_transaction(self->branch(), std::move(held));
            if (self->has_uncommitted_changes()) {
                return self->commit_with_mode(transaction).then([](std::string) {});
            }
            return self->build_and_commit_indexes(transaction).then([](std::string) {});
        });
}

} // namespace morvenic
