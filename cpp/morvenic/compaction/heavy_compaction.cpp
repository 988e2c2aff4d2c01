// The heavy compaction of a branch: the live rows of the blocks added since
// the branch's last heavy compaction or schema change are copied into one
// new block, and one commit adds that block with the remap of the copied
// rows' ids and the list of the blocks it supersedes.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "morvenic/compaction/heavy_compaction.hpp"
#include "morvenic/compaction/tail_block_ids.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/commit/commit_writer.hpp"
#include "morvlog/commit/predecessor_wait.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/maintenance_operations.hpp"

namespace morvenic {

namespace {

using async::targets::here;
using operation_list = std::vector<std::unique_ptr<impl::data_container_operation>>;

// The commit name of the columns' hold on what the scratch container writes;
// the scratch container's columns see no other commit.
constexpr std::uint64_t scratch_commit = 1;

bool ends_the_tail(const morvlog::commit& c)
{
    for (const auto& op : c.operations) {
        const auto name = op->type_name();
        if (name == impl::heavy_marker_op::type_name_text || name == impl::heavy_remap_op::type_name_text) {
            return true;
        }
        if (const auto* dc = dynamic_cast<const impl::data_container_operation*>(op.get());
            dc != nullptr && dc->is_schema_op()) {
            return true;
        }
    }
    return false;
}

// How many times the compaction catches up with the branch before it gives
// up on finding a head with every id below it stored.
constexpr int settle_rounds = 16;

// The id after the snapshot's newest commit file when an id below it has no
// file yet (a commit claimed before a later one but still being written);
// none when every id below the head is stored or settled by a range or heavy
// file.
std::optional<std::uint32_t> unsettled_base(const morvlog::snapshot& snapshot)
{
    if (!snapshot.raw) {
        return std::nullopt;
    }
    std::vector<morvlog::commit_file> files;
    std::uint32_t head = 0;
    for (const auto& c : snapshot.raw->commits) {
        if (c->file) {
            head = std::max(head, c->file->commit_id());
            files.push_back(*c->file);
        }
    }
    if (files.empty() || morvlog::impl::predecessors_present(files, head + 1)) {
        return std::nullopt;
    }
    return head + 1;
}

// Refreshes the container until its snapshot has no hole below its head. A
// commit claimed earlier but stored after the compaction's file would sort
// before that file while the rows it follows moved into the new block: its
// rows would land ahead of older ones. So the compaction first waits for
// every id below the head, as a committer waits for its predecessors, and
// an id that stays missing is filled with an abandoned marker; its claimant,
// if still alive, commits again under a new id, after the compaction.
async::promise<void> catch_up_with_settled_head(std::shared_ptr<data_container> self, int round)
{
    return self->refresh().then(
        [self, round](bool) -> async::promise<void> {
            const auto snapshot = self->snapshot();
            const auto base = snapshot ? unsettled_base(*snapshot) : std::nullopt;
            if (!base) {
                return async::make_fulfilled_void();
            }
            if (round + 1 >= settle_rounds) {
                throw exception(fmt::format(
                    "Heavy compaction of branch '{}' found commits still being written below its head {} times",
                    self->branch()->name(), settle_rounds));
            }
            return morvlog::impl::wait_for_predecessors(self->log()->manager(), self->branch()->id(), *base)
                .then(
                    [self, round] {
                        // The state the log keeps for the branch has the
                        // same head and would be handed out again.
                        self->branch()->set_cached_raw_snapshot(nullptr);
                        return catch_up_with_settled_head(self, round + 1);
                    },
                    here());
        },
        here());
}

} // namespace

namespace impl {

std::vector<std::shared_ptr<const morvlog::commit>> heavy_compaction_tail(const morvlog::snapshot& snapshot)
{
    std::vector<std::shared_ptr<const morvlog::commit>> tail;
    for (auto it = snapshot.commits.rbegin(); it != snapshot.commits.rend(); ++it) {
        if (!*it || ends_the_tail(**it)) {
            break;
        }
        tail.push_back(*it);
    }
    std::reverse(tail.begin(), tail.end());
    return tail;
}

std::vector<heavy_remap_entry> remap_of_runs(std::span<const row_id_run> runs, std::uint32_t new_segment)
{
    std::vector<heavy_remap_entry> remap;
    std::uint64_t k = 0;
    for (const auto& run : runs) {
        for (const auto& [start, length] : run.intervals) {
            const auto from = row_id_index::make_row_id(run.segment, start);
            if (!remap.empty() && remap.back().from + remap.back().count == from &&
                static_cast<std::uint64_t>(remap.back().count) + length <= 0xFFFFFFFFu) {
                remap.back().count += length;
            } else {
                remap.push_back(heavy_remap_entry{
                    from, length, row_id_index::make_row_id(new_segment, static_cast<std::uint32_t>(k))});
            }
            k += length;
        }
    }
    std::sort(remap.begin(), remap.end(), [](const auto& x, const auto& y) { return x.from < y.from; });
    return remap;
}

std::string heavy_commit_message(std::uint32_t oldest, std::uint32_t newest)
{
    return fmt::format("Heavy compaction (range {}..{})", oldest, newest);
}

} // namespace impl

// The state of one heavy compaction; one shared allocation that every step
// holds until the last has run.
struct data_container::heavy_compactor {
    std::shared_ptr<morvlog::morvlog> log;
    std::shared_ptr<morvlog::snapshot> snapshot;
    std::shared_ptr<data_container> container;
    std::vector<std::shared_ptr<const morvlog::commit>> tail;
    std::set<std::uint32_t> tail_block_ids;
    std::shared_ptr<data_container> scratch;
    std::vector<impl::heavy_remap_entry> remap;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::vector<std::uint32_t> column_ids;
    std::vector<morvenic_core::type> column_types;
};

async::promise<void> data_container::heavy_compact(std::shared_ptr<morvlog::transaction> transaction)
{
    auto self = std::static_pointer_cast<data_container>(base_handle());
    return catch_up_with_settled_head(self, 0)
        .then([self, transaction]() { return plan_heavy_compaction(self, transaction); }, here())
        .then(
            [self, transaction](std::shared_ptr<heavy_compactor> planned) {
                if (!planned) {
                    return async::make_fulfilled_void();
                }
                return write_heavy_commit(planned, transaction);
            },
            here())
        .then(
            [self] {
                self->branch()->set_cached_raw_snapshot(nullptr);
                return self->refresh().then([](bool) {}, here());
            },
            here());
}

async::promise<std::shared_ptr<data_container::heavy_compactor>>
data_container::plan_heavy_compaction(std::shared_ptr<data_container> self,
                                      std::shared_ptr<morvlog::transaction> transaction)
{
    auto state = std::make_shared<heavy_compactor>();
    state->log = self->log();
    state->snapshot = self->snapshot();
    state->container = self;
    if (!state->snapshot) {
        return async::make_fulfilled_promise(std::shared_ptr<heavy_compactor>());
    }
    state->tail = impl::heavy_compaction_tail(*state->snapshot);
    if (!state->tail.empty()) {
        state->tail_block_ids = impl::collect_tail_block_ids(state->tail);
    }
    if (state->tail_block_ids.empty()) {
        return async::make_fulfilled_promise(std::shared_ptr<heavy_compactor>());
    }
    state->scratch = std::make_shared<data_container>(self->branch(), self->log());
    state->scratch->set_indexing_mode(indexing_mode::always);
    state->scratch->set_flush_on_append(false);

    std::vector<async::promise<nd::array>> reads;
    std::vector<std::shared_ptr<column_view>> views;
    self->with_state([&] {
        state->scratch->with_state([&] {
            std::set<std::string> seen;
            for (const auto& definition : *self->table_schema().view()) {
                if (!seen.insert(definition.name).second) {
                    continue;
                }
                impl::create_column_op op(definition.type, static_cast<std::uint32_t>(definition.id), definition.name,
                                          definition.default_value);
                state->scratch->apply_locked(op);
            }
        });
        const auto& ids = self->row_ids();
        // The tail blocks are the newest segments of the branch, so their
        // live rows are the last rows. A tail that names an older segment
        // again is refused rather than copied from the wrong rows.
        std::uint64_t tail_rows = 0;
        std::size_t first_run = ids.runs().size();
        std::set<std::uint32_t> found;
        while (first_run > 0 && state->tail_block_ids.contains(ids.runs()[first_run - 1].segment)) {
            --first_run;
            tail_rows += ids.runs()[first_run].count;
            found.insert(ids.runs()[first_run].segment);
        }
        for (const auto id : state->tail_block_ids) {
            if (!found.contains(id) && ids.has_segment(id)) {
                throw exception(
                    fmt::format("Block {} of the compacted commits is not among the newest rows of branch '{}'", id,
                                self->branch()->name()));
            }
        }
        state->end = ids.size();
        state->begin = state->end - tail_rows;
        if (state->begin < state->end) {
            const auto new_segment = state->scratch->with_state([&] {
                auto& scratch_ids = state->scratch->row_ids();
                // The rows before the range keep their ids in the branch: the
                // new segment must be none of the branch's segments.
                if (scratch_ids.current_segment() == impl::row_id_index::no_segment) {
                    scratch_ids.open_segment(ids);
                } else if (ids.has_segment(scratch_ids.current_segment())) {
                    throw std::logic_error("The compaction's segment is one of the branch's segments");
                }
                return scratch_ids.current_segment();
            });
            state->remap = impl::remap_of_runs(std::span(ids.runs()).subspan(first_run), new_segment);
            for (const auto& [id, view] : self->columns()) {
                if (state->scratch->with_state([&] { return state->scratch->find_column_locked(id) != nullptr; })) {
                    state->column_ids.push_back(id);
                    state->column_types.push_back(view->type());
                    views.push_back(view);
                }
            }
        }
    });
    // Column reads take the container's lock themselves. The rows are
    // copied in their stored form: images stay encoded, links stay links.
    for (const auto& view : views) {
        reads.push_back(
            view->request_stored_range(static_cast<std::int64_t>(state->begin), static_cast<std::int64_t>(state->end)));
    }
    return async::when_all(std::move(reads))
        .then(
            [state, transaction](std::vector<nd::array> values) {
                auto& scratch = *state->scratch;
                std::vector<async::promise<operation_list>> contributions;
                std::uint32_t segment = 0;
                scratch.with_state([&] {
                    auto& ids = scratch.row_ids();
                    if (state->begin < state->end) {
                        ids.append(state->end - state->begin);
                        for (std::size_t i = 0; i < values.size(); ++i) {
                            // Values as read, in the form a column stores.
                            scratch.writable_column_by_id_locked(state->column_ids[i])
                                ->append_batch(morvenic_core::rewrite_batch(state->column_types[i], values[i]));
                        }
                    }
                    segment = ids.current_segment();
                    const auto segment_end = segment == impl::row_id_index::no_segment ? 0 : scratch.open_block_end();
                    for (const auto& [id, view] : scratch.columns()) {
                        auto* c = dynamic_cast<column*>(view.get());
                        if (c == nullptr) {
                            continue;
                        }
                        c->flush_pending(true);
                        contributions.push_back(c->take_commit_operations(scratch_commit, segment, segment_end));
                    }
                    if (segment != impl::row_id_index::no_segment) {
                        ids.close_segment();
                    }
                });
                return async::when_all(std::move(contributions))
                    .then(
                        [state, transaction](std::vector<operation_list> lists) {
                            for (auto& list : lists) {
                                for (auto& op : list) {
                                    transaction->operations.push_back(std::move(op));
                                }
                            }
                            auto remap = std::make_unique<impl::heavy_remap_op>();
                            remap->mapping = std::exchange(state->remap, {});
                            remap->supersededBlockIds.assign(state->tail_block_ids.begin(),
                                                             state->tail_block_ids.end());
                            transaction->operations.push_back(std::move(remap));
                            state->scratch->with_state([&] {
                                for (const auto& [id, view] : state->scratch->columns()) {
                                    if (auto* c = dynamic_cast<column*>(view.get())) {
                                        c->settle_after_commit(scratch_commit);
                                    }
                                }
                            });
                            return state;
                        },
                        here());
            },
            here());
}

async::promise<void> data_container::write_heavy_commit(std::shared_ptr<heavy_compactor> state,
                                                        std::shared_ptr<morvlog::transaction> transaction)
{
    std::optional<std::uint32_t> oldest;
    std::uint32_t newest = 0;
    for (const auto& c : state->tail) {
        if (c->file) {
            const auto id = c->file->commit_id();
            oldest = oldest.value_or(id);
            newest = id;
        }
    }
    if (!oldest) {
        return async::make_error_promise<void>(
            std::make_exception_ptr(exception("The compacted commits have no commit files")));
    }
    transaction->message = impl::heavy_commit_message(*oldest, newest);
    const auto file = morvlog::impl::heavy_commit_file(state->container->branch()->id(), newest);
    return morvlog::impl::write_transaction(*transaction, file.path, state->log->manager()->writer, nullptr)
        .then([state](morvlog::commit_file) {}, here());
}

} // namespace morvenic
