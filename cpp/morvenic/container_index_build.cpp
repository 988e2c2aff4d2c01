// Building the index blocks that the holders of a writable container miss,
// after a commit or on request, committed as one transaction of their own.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "base/progress_bar.hpp"
#include "morvenic/data_container.hpp"
#include "morvenic/index_holder.hpp"
#include "morvenic/column.hpp"
#include "morvenic/row_id_mapping.hpp"

namespace morvenic {

namespace {

using block_list = std::vector<std::unique_ptr<impl::add_indexed_block_op>>;

struct build_state {
    std::shared_ptr<data_container> container;
    std::vector<std::shared_ptr<impl::index_holder>> holders;
    // The column of each holder, which labels its progress bar.
    std::vector<std::string> names;
    std::vector<block_list> built;
};

// The caller holds the state lock.
std::vector<impl::index_holder::block_range> ranges_of_locked(const data_container& container,
                                                              const impl::index_holder& holder)
{
    const auto& ids = container.row_ids();
    return impl::pending_block_ranges(holder, holder.indexed_rows(ids), ids.size(), container.indexing_mode(),
                                      [&ids](std::uint64_t position) { return ids.row_id_at(position); });
}

std::vector<impl::index_holder::block_range> ranges_of(const data_container& container,
                                                       const impl::index_holder& holder)
{
    return container.with_state([&] { return ranges_of_locked(container, holder); });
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
    auto ranges = ranges_of(*state->container, *holder);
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
    return holder->build_blocks(std::move(ranges), std::move(advance))
        .then([state, i](block_list blocks) {
            // The blocks reach the holder only once their transaction has
            // committed; a block that would not continue the holder's rows is
            // dropped here, with the ones after it, so that the log never
            // records a block its readers refuse.
            keep_contiguous_blocks(*state->container, *state->holders[i], blocks);
            state->built.push_back(std::move(blocks));
            return build_from(state, i + 1);
        });
}

async::promise<std::vector<block_list>> build_indexes(std::shared_ptr<data_container> container)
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
    return build_from(state, 0).then([state] { return std::move(state->built); });
}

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
    auto self = std::static_pointer_cast<data_container>(base_handle());
    lock_transaction->message = "Build indexes";
    return refresh()
        .then([self](bool) { return build_indexes(self); })
        .then([self, lock_transaction](std::vector<block_list> built) {
            bool any = false;
            for (auto& list : built) {
                for (auto& op : list) {
                    lock_transaction->operations.push_back(std::move(op));
                    any = true;
                }
            }
            if (any && !lock_transaction->on_snapshot) {
                lock_transaction->on_snapshot = [target = lock_transaction.get()](
                                                    const std::shared_ptr<morvlog::snapshot>& follows) {
                    const auto mapping = impl::build_row_id_mapping(follows);
                    for (auto& op : target->operations) {
                        if (auto* rows = dynamic_cast<impl::row_id_container_operation*>(op.get())) {
                            rows->remap_row_ids(mapping);
                        }
                    }
                };
            }
            return self->commit_with_mode(lock_transaction).then([self, lock_transaction](std::string version) {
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
                        const auto refused = holder ? holder->check_block(*block, self->row_ids()) : std::nullopt;
                        if (!refused || refused->code != "duplicate_index_data") {
                            self->apply_index_block(*block);
                        }
                    }
                });
                return version;
            });
        });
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
    return morvlog::lock::acquire(log()->manager()->writer, branch()->id(), "index", 1800)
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
