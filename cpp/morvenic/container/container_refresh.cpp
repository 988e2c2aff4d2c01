// Opening a branch and catching up with its commit log: the snapshot load,
// the decision whether a loaded snapshot replaces the held one, and the
// rebuild of the derived state from the snapshot's operations.
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <typeinfo>
#include <utility>
#include <vector>

#include "heimdall/exceptions.hpp"
#include "morvenic/column/column_datafiles.hpp"
#include "morvenic/container/backward_compatibility.hpp"
#include "morvenic/container/counter_issues.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic/container/folded_commits.hpp"
#include "morvenic/container/missing_commit_issues.hpp"
#include "morvenic/wal/wal_listing.hpp"
#include "morvenic/wal/wal_overlay.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/version_id.hpp"
#include "morvlog/operations/column_operations.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "morvlog/operations/maintenance_operations.hpp"
#include "morvlog/operations/row_block_operations.hpp"
#include "morvlog/operations/update_data_operation.hpp"

namespace morvenic::impl {

namespace {

// A version text that orders by commit: a commit file stem (ten digits, a
// kind letter, eight hexadecimal digits) or the log's version id of a
// committed state (ten digits, "v", four to eight hexadecimal digits: the
// digest bytes are written without zero padding). The version of a branch
// without commits orders before everything.
bool is_commit_stem(const std::string& version) noexcept
{
    if (version.size() < 11 || version.size() > 19 || version == morvlog::empty_version_id) {
        return false;
    }
    switch (version[10]) {
    case 'v': return version.size() >= 15;
    case 'c':
    case 'm':
    case 'o':
    case 'p':
    case 'q':
    case 's':
    case 't':
    case 'u':
    case 'w': return version.size() == 19;
    default: return false;
    }
}

bool replaces(const std::shared_ptr<morvlog::snapshot>& current, const std::shared_ptr<morvlog::snapshot>& next)
{
    if (!current) {
        return true;
    }
    if (!is_commit_stem(next->version)) {
        return false;
    }
    if (!is_commit_stem(current->version)) {
        return true;
    }
    // Only the commit ids order the versions: a compaction writes a new
    // state at the commit id it ends with, whose version differs from the
    // held one in the rest of the text only, and must replace it.
    return current->version.compare(0, 10, next->version, 0, 10) <= 0;
}

// Whether applying `op` after the operations of a rebuilt state gives what a
// rebuild of the whole chain gives: blocks of rows or of an index, updates
// and deletes. Compactions, heavy markers and remaps (which change what
// earlier blocks count), WAL folds, schema and setting changes are not.
bool extends_state(const morvlog::operation& op)
{
    const auto& kind = typeid(op);
    return kind == typeid(add_block_op) || kind == typeid(update_data_op) || kind == typeid(delete_rows_op) ||
           kind == typeid(add_clustered_block_op) || kind == typeid(add_inverted_block_op) ||
           kind == typeid(add_matrix_block_op) || kind == typeid(add_json_block_op);
}

// Clears the revert tolerance however the rebuild ends.
struct tolerance_guard {
    bool& flag;
    ~tolerance_guard() { flag = false; }
};

} // namespace

async::promise<std::shared_ptr<morvlog::snapshot>> data_container_base::fetch_snapshot()
{
    if (branch_->is_deleted()) {
        return async::make_error_promise<std::shared_ptr<morvlog::snapshot>>(
            std::make_exception_ptr(morvlog::branch_deleted_exception(branch_->name())));
    }
    return log_->load_snapshot(branch_, version_)
        .then([](std::shared_ptr<morvlog::snapshot> loaded) { return fix_backward_compatibility_issues(loaded); },
              async::continuation_target::any_thread());
}

async::promise<bool> data_container_base::refresh()
{
    auto self = base_handle();
    std::optional<std::string> previous = with_state([&]() -> std::optional<std::string> {
        if (snapshot_) {
            return snapshot_->version;
        }
        return std::nullopt;
    });
    const auto changed = [self, previous] { return !previous || self->snapshot()->version != *previous; };
    if (wal_read_enabled() && !branch_->is_deleted()) {
        // With the WAL flag on, the staged rows are shown after the
        // committed ones: the new snapshot and the staged rows that it
        // leaves unfolded are put in place in one hold of the lock, so that
        // no reader sees the committed rows without the staged ones.
        return refresh_wal_overlay(self)
            .then(changed, async::continuation_target::any_thread())
            .then([self](bool c) { return self->resolve_recorded_creds_key(c); },
                  async::continuation_target::any_thread());
    }
    return fetch_snapshot()
        .then([self, changed](std::shared_ptr<morvlog::snapshot> loaded) {
            self->accept_and_rebuild(std::move(loaded));
            return changed();
        })
        .then([self](bool c) { return self->resolve_recorded_creds_key(c); }, async::continuation_target::any_thread());
}

async::promise<bool> data_container_base::refresh_after_sole_commit(std::string stem)
{
    if (version_ || wal_read_enabled() || branch_->is_deleted()) {
        return refresh();
    }
    // Nobody else reaches an unshared container, whose steps run where they
    // complete: a step whose input is already there is taken here, with no
    // continuation to wait for it.
    const auto take_in = [](std::shared_ptr<data_container_base> self,
                            std::shared_ptr<morvlog::snapshot> installed) -> async::promise<bool> {
        if (!installed) {
            return self->refresh();
        }
        std::optional<std::string> previous = self->with_state([&]() -> std::optional<std::string> {
            if (self->snapshot_) {
                return self->snapshot_->version;
            }
            return std::nullopt;
        });
        auto fixed = fix_backward_compatibility_issues(std::move(installed));
        const auto accept = [self, previous](std::shared_ptr<morvlog::snapshot> taken) {
            self->accept_and_rebuild(std::move(taken));
            return !previous || self->snapshot()->version != *previous;
        };
        if (self->is_unshared() && fixed.holds_value()) {
            return self->resolve_recorded_creds_key(accept(fixed.get()));
        }
        return std::move(fixed)
            .then(accept, self->steps_target())
            .then([self](bool c) { return self->resolve_recorded_creds_key(c); },
                  async::continuation_target::any_thread());
    };
    auto self = base_handle();
    auto built = log_->installed_snapshot(branch_, stem);
    if (is_unshared() && built.holds_value()) {
        return take_in(std::move(self), built.get());
    }
    return std::move(built).then(
        [self, take_in](std::shared_ptr<morvlog::snapshot> installed) { return take_in(self, std::move(installed)); },
        async::continuation_target::any_thread());
}

async::promise<bool> data_container_base::take_in_own_commit(std::string stem)
{
    if (version_ || wal_read_enabled()) {
        return async::make_fulfilled_promise(false);
    }
    auto self = base_handle();
    return log_->installed_snapshot(branch_, stem)
        .then(
            [self](std::shared_ptr<morvlog::snapshot> installed) -> async::promise<bool> {
                if (!installed) {
                    return async::make_fulfilled_promise(false);
                }
                return fix_backward_compatibility_issues(std::move(installed))
                    .then(
                        [self](std::shared_ptr<morvlog::snapshot> fixed) {
                            self->accept_and_rebuild(std::move(fixed));
                            return true;
                        },
                        self->steps_target());
            },
            async::continuation_target::any_thread());
}

async::promise<bool> data_container_base::refresh_as_new_branch()
{
    if (version_ || wal_read_enabled() || branch_->is_deleted()) {
        return refresh();
    }
    auto self = base_handle();
    std::optional<std::string> previous = with_state([&]() -> std::optional<std::string> {
        if (snapshot_) {
            return snapshot_->version;
        }
        return std::nullopt;
    });
    return log_->new_branch_snapshot(branch_)
        .then([](std::shared_ptr<morvlog::snapshot> loaded) { return fix_backward_compatibility_issues(loaded); },
              async::continuation_target::any_thread())
        .then([self, previous](std::shared_ptr<morvlog::snapshot> loaded) {
            self->accept_and_rebuild(std::move(loaded));
            return !previous || self->snapshot()->version != *previous;
        })
        .then([self](bool c) { return self->resolve_recorded_creds_key(c); }, async::continuation_target::any_thread());
}

void data_container_base::accept_and_rebuild(std::shared_ptr<morvlog::snapshot> loaded)
{
    with_state([&] { accept_locked(std::move(loaded)); });
    require_branch_not_deleted();
}

void data_container_base::accept_locked(std::shared_ptr<morvlog::snapshot> loaded)
{
    expect_state_lock();
    if (accepts_snapshot() && replaces(snapshot_, loaded)) {
        const auto previous = std::exchange(snapshot_, std::move(loaded));
        if (!extend_rebuild(previous)) {
            rebuild();
        }
    }
}

std::shared_ptr<morvlog::snapshot>
data_container_base::snapshot_after_accepting_locked(const std::shared_ptr<morvlog::snapshot>& loaded) const
{
    expect_state_lock();
    return accepts_snapshot() && replaces(snapshot_, loaded) ? loaded : snapshot_;
}

void data_container_base::require_branch_not_deleted() const
{
    if (branch_->is_deleted()) {
        throw morvlog::branch_deleted_exception(branch_->name());
    }
}

void data_container_base::rebuild()
{
    expect_state_lock();
    rebuilt_.reset();
    for (auto& [id, column] : columns_) {
        column->reset();
    }
    row_ids_.clear();
    schema_.reset();
    heavy_remaps_.clear();
    superseded_blocks_.clear();
    if (!snapshot_) {
        return;
    }
    const auto& commits = snapshot_->commits;
    bool folds = false;
    for (const auto& c : commits) {
        for (const auto& op : c->operations) {
            if (const auto* marker = dynamic_cast<const heavy_marker_op*>(op.get())) {
                superseded_blocks_.insert(marker->supersededBlockIds.begin(), marker->supersededBlockIds.end());
            }
            folds = folds || dynamic_cast<const fold_wal_op*>(op.get()) != nullptr;
        }
    }
    for (const auto& c : commits) {
        for (const auto& op : c->operations) {
            if (const auto* remap = dynamic_cast<const heavy_remap_op*>(op.get())) {
                superseded_blocks_.insert(remap->supersededBlockIds.begin(), remap->supersededBlockIds.end());
                heavy_remaps_.push_back(remap);
            }
        }
    }
    replace_rebuild_issues();
    revert_tolerance_ = snapshot_->raw && !snapshot_->raw->reverted.empty();
    const bool whole_chain = folds || revert_tolerance_;
    tolerance_guard guard{revert_tolerance_};
    for (const auto& c : commits) {
        for (const auto& op : c->operations) {
            auto* applied = dynamic_cast<data_container_operation*>(op.get());
            if (applied == nullptr) {
                continue;
            }
            if (const auto* block = dynamic_cast<const add_block_op*>(applied);
                block != nullptr && superseded_blocks_.contains(block->blockId)) {
                continue;
            }
            try {
                apply_locked(*applied);
            } catch (const heimdall::column_does_not_exist&) {
                if (!revert_tolerance_) {
                    throw;
                }
                report_.push_back({integrity_issue::warning, "reverted_reference",
                                   "Dropped an op referencing a column removed by a revert", ""});
            }
        }
    }
    remove_twice_folded_rows();
    mark_rebuilt(whole_chain);
}

void data_container_base::replace_rebuild_issues()
{
    // The rebuild's findings replace those of the one before: the report
    // tells what the current snapshot shows, and does not grow with every
    // refresh.
    const auto at = std::min(rebuild_issues_from_, report_.size());
    std::vector<integrity_issue> previous(std::make_move_iterator(report_.begin() + static_cast<std::ptrdiff_t>(at)),
                                          std::make_move_iterator(report_.end()));
    report_.resize(at);
    rebuild_issues_from_ = at;
    add_missing_commit_issues(report_, *snapshot_, previous);
    add_above_counter_issues(report_, *snapshot_, previous);
}

void data_container_base::mark_rebuilt(bool whole_chain)
{
    rebuilt_ = rebuild_mark{};
    rebuilt_->snapshot = snapshot_;
    rebuilt_->whole_chain = whole_chain;
    restamp_mark();
}

void data_container_base::restamp_mark()
{
    auto& mark = *rebuilt_;
    mark.own_changes = own_changes_;
    mark.row_ids_stamp = row_ids_.change_stamp();
    mark.column_stamps.clear();
    mark.column_stamps.reserve(columns_.size());
    for (const auto& [id, column] : columns_) {
        mark.column_stamps.emplace_back(id, column->change_stamp());
    }
}

void data_container_base::own_commit_taken_locked() noexcept
{
    expect_state_lock();
    ++own_commits_in_flight_;
}

void data_container_base::own_commit_failed_locked() noexcept
{
    expect_state_lock();
    --own_commits_in_flight_;
    // What the failed commit gave back may not be what it took: the next
    // refresh starts from a cleared state.
    rebuilt_.reset();
}

void data_container_base::own_commit_settled_locked(std::string stem, std::uint32_t segment, bool only_row_blocks,
                                                    std::size_t recorded, bool clean)
{
    expect_state_lock();
    --own_commits_in_flight_;
    // The state is the rebuild's plus the changes of the own commits settled
    // since, when this commit took every change made after the last of them:
    // it was the only commit in flight, nothing was changed after it took
    // the pending changes, and every recorded operation applied since (the
    // applier counts them, with the index blocks the container builds) was
    // one it carried.
    if (!rebuilt_) {
        return;
    }
    // A commit drops the values the state keeps for sequence columns, which
    // the rebuild makes from the blocks.
    const bool sequences = std::any_of(columns_.begin(), columns_.end(),
                                       [](const auto& entry) { return entry.second->type().is_sequence(); });
    if (!clean || sequences || own_commits_in_flight_ != 0 || rebuilt_->snapshot != snapshot_ ||
        own_changes_ != rebuilt_->own_changes + recorded) {
        rebuilt_.reset();
        return;
    }
    // A transaction without operations stores nothing and has no name.
    if (stem.empty()) {
        if (segment != row_id_index::no_segment) {
            rebuilt_.reset();
            return;
        }
    } else {
        rebuilt_->own_commits.push_back({std::move(stem), segment, only_row_blocks});
    }
    restamp_mark();
}

namespace {

// The operations an own commit carries whose changes the container made to
// its state as the rebuild would make them: blocks of rows, updates,
// deletes, new columns and column metadata.
bool is_plain_own_operation(const morvlog::operation& op)
{
    const auto& kind = typeid(op);
    return kind == typeid(add_block_op) || kind == typeid(update_data_op) || kind == typeid(delete_rows_op) ||
           kind == typeid(create_column_op) || kind == typeid(set_column_metadata_op) ||
           kind == typeid(set_column_metadata_op_v2);
}

// Whether the own commit that added the rows of `segment` (none: no rows)
// holds plain operations only, its rows in one block of that segment: a
// segment that no block names would leave the state a run that the rebuild
// never makes.
bool is_plain_own_commit(const morvlog::commit& c, std::uint32_t segment)
{
    bool block = false;
    for (const auto& op : c.operations) {
        if (!is_plain_own_operation(*op)) {
            return false;
        }
        if (const auto* rows = dynamic_cast<const add_block_op*>(op.get())) {
            if (rows->blockId != segment) {
                return false;
            }
            block = true;
        }
    }
    return block == (segment != row_id_index::no_segment);
}

bool only_row_blocks(const morvlog::commit& c)
{
    return std::all_of(c.operations.begin(), c.operations.end(),
                       [](const auto& op) { return typeid(*op) == typeid(add_block_op); });
}

} // namespace

bool data_container_base::extend_rebuild(const std::shared_ptr<morvlog::snapshot>& previous)
{
    expect_state_lock();
    if (!rebuilt_ || !previous || !snapshot_ || rebuilt_->snapshot != previous || rebuilt_->whole_chain) {
        return false;
    }
    // The staged rows of the WAL sit in the state beside the stored ones,
    // and a revert makes the rebuild drop what it cannot apply.
    if (wal_read_enabled() || overlay_installed_.load() || (snapshot_->raw && !snapshot_->raw->reverted.empty())) {
        return false;
    }
    // Whatever changed the state since the rebuild and the own commits
    // settled after it (the container's appends, updates, deletes, schema
    // changes and commits, index blocks it built) is not in `previous`: the
    // whole rebuild puts it right.
    if (own_changes_ != rebuilt_->own_changes || row_ids_.change_stamp() != rebuilt_->row_ids_stamp ||
        columns_.size() != rebuilt_->column_stamps.size()) {
        return false;
    }
    auto stamp = rebuilt_->column_stamps.begin();
    for (const auto& [id, column] : columns_) {
        if (stamp->first != id || stamp->second != column->change_stamp()) {
            return false;
        }
        ++stamp;
    }
    // The same commits, shared with the snapshot before, then new ones
    // only; or, after a compaction of the log's small commits, range files
    // that stand for some of them operation for operation, with the rows of
    // some blocks moved into other objects. A revert, another chain or a
    // compaction that rewrote what it folded changes the commits before the
    // new ones.
    const auto& before = previous->commits;
    const auto& after = snapshot_->commits;
    std::optional<folded_commits> folded;
    if (after.size() < before.size() || !std::equal(before.begin(), before.end(), after.begin())) {
        folded = fold_commits(before, after, snapshot_->raw ? &snapshot_->raw->covered : nullptr);
        if (!folded) {
            return false;
        }
    }
    const auto added = std::span(after).subspan(folded ? folded->added_from : before.size());
    std::span<const settled_own_commit> own(rebuilt_->own_commits);
    // The operations a range file holds past those of the commits the state
    // held: the own commit whose commit the compaction ended, or commits of
    // other writers.
    std::span<const morvlog::operation_ptr> tail;
    bool own_tail = false;
    if (folded && folded->tail != nullptr) {
        tail = std::span(folded->tail->operations).subspan(folded->tail_from);
        own_tail = !own.empty() && own.front().stem == folded->tail->stem;
        if (own_tail && !own.front().only_row_blocks) {
            return false;
        }
        if (own_tail) {
            own = own.subspan(1);
        } else if (!own.empty()) {
            return false;
        }
    }
    try {
        std::map<std::uint32_t, std::vector<std::uint32_t>> moved_columns;
        if (!move_folded_blocks(folded ? std::span<const moved_block>(folded->moved) : std::span<const moved_block>(),
                                own_tail ? tail : std::span<const morvlog::operation_ptr>(),
                                own_tail ? rebuilt_->own_commits.front().segment : row_id_index::no_segment,
                                moved_columns)) {
            rebuilt_.reset();
            return false;
        }
        // As the rebuild's reset does, every column's data counts as
        // changed when commits are added. A refresh that finds no new commit
        // changes nothing, and keeps the stamps that the readers' tables of
        // the stored rows are made for: a reader that refreshes before each
        // query would otherwise plan every column's table over all its
        // datafiles again. Commits of new blocks of rows only leave the
        // blocks the columns held as they were: each block's registration
        // says what it changed. A block whose rows moved changed.
        if (folded || !added.empty()) {
            const bool blocks_only =
                std::all_of(added.begin(), added.end(), [](const auto& c) { return only_row_blocks(*c); }) &&
                (own_tail || std::all_of(tail.begin(), tail.end(),
                                         [](const auto& op) { return typeid(*op) == typeid(add_block_op); }));
            for (const auto& [id, column] : columns_) {
                const auto moved = moved_columns.find(id);
                if (!blocks_only) {
                    column->note_values_changed();
                } else if (moved != moved_columns.end()) {
                    auto& blocks = moved->second;
                    std::sort(blocks.begin(), blocks.end());
                    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
                    column->note_blocks_moved(std::move(blocks));
                } else {
                    column->note_block_added();
                }
            }
        }
        if ((!own_tail && !apply_operations(tail)) || !apply_added_commits(added, own)) {
            rebuilt_.reset();
            return false;
        }
    } catch (...) {
        // The whole rebuild starts from a cleared state and ends as it
        // would have without this attempt.
        rebuilt_.reset();
        return false;
    }
    replace_rebuild_issues();
    mark_rebuilt(false);
    return true;
}

bool data_container_base::move_folded_blocks(std::span<const moved_block> moved,
                                             std::span<const morvlog::operation_ptr> own_tail,
                                             std::uint32_t own_segment,
                                             std::map<std::uint32_t, std::vector<std::uint32_t>>& columns)
{
    for (const auto& m : moved) {
        const auto& column = column_by_id_locked(m.moved->columnId);
        if (!replace_block_datafiles(column->datafile_index(), m.moved->blockId, m.held->datafiles,
                                     m.moved->datafiles)) {
            return false;
        }
        columns[m.moved->columnId].push_back(m.moved->blockId);
    }
    if (own_tail.empty()) {
        return true;
    }
    // The own commit's blocks hold the datafiles its flushes wrote, which the
    // range file names anew: it must hold nothing but those blocks.
    if (own_segment == row_id_index::no_segment) {
        return false;
    }
    for (const auto& op : own_tail) {
        const auto* block = typeid(*op) == typeid(add_block_op) ? static_cast<const add_block_op*>(op.get()) : nullptr;
        if (block == nullptr || block->blockId != own_segment) {
            return false;
        }
        const auto& column = column_by_id_locked(block->columnId);
        if (!replace_block_datafiles(column->datafile_index(), block->blockId, {}, block->datafiles)) {
            return false;
        }
        columns[block->columnId].push_back(block->blockId);
    }
    return true;
}

bool data_container_base::apply_operations(std::span<const morvlog::operation_ptr> operations)
{
    if (!std::all_of(operations.begin(), operations.end(), [](const auto& op) { return extends_state(*op); })) {
        return false;
    }
    for (const auto& op : operations) {
        auto* applied = dynamic_cast<data_container_operation*>(op.get());
        if (const auto* block = dynamic_cast<const add_block_op*>(applied);
            block != nullptr && superseded_blocks_.contains(block->blockId)) {
            continue;
        }
        apply_locked(*applied);
    }
    return true;
}

bool data_container_base::apply_added_commits(std::span<const std::shared_ptr<const morvlog::commit>> added,
                                              std::span<const settled_own_commit> own)
{
    // The own commits, in the order they were stored, are found among the
    // added ones by their names; their changes are in the state, so they are
    // passed over. Everything else is applied in log order.
    std::vector<bool> is_own(added.size(), false);
    std::size_t next_own = 0;
    std::size_t last_own = added.size();
    bool others_first = false;
    for (std::size_t i = 0; i < added.size(); ++i) {
        const auto& c = *added[i];
        if (next_own < own.size() && c.stem == own[next_own].stem) {
            if (!is_plain_own_commit(c, own[next_own].segment)) {
                return false;
            }
            is_own[i] = true;
            last_own = i;
            ++next_own;
            continue;
        }
        if (!std::all_of(c.operations.begin(), c.operations.end(), [](const auto& op) { return extends_state(*op); })) {
            return false;
        }
        others_first = others_first || next_own < own.size();
    }
    if (next_own != own.size()) {
        return false;
    }
    // Another writer's rows stored before an own commit's come before them
    // in the rebuilt order, where the state has the own rows last: those
    // runs are taken off and put back after the rows stored before them.
    // Only blocks of rows can be ordered so: the columns keep their
    // datafiles by segment, and only the row-id index orders the segments.
    std::vector<row_id_run> held;
    if (others_first) {
        for (std::size_t i = 0; i <= last_own; ++i) {
            if (!only_row_blocks(*added[i])) {
                return false;
            }
        }
        const auto& runs = row_ids_.runs();
        std::size_t taken = 0;
        for (auto c = own.rbegin(); c != own.rend(); ++c) {
            if (c->segment == row_id_index::no_segment) {
                continue;
            }
            if (taken >= runs.size() || runs[runs.size() - 1 - taken].segment != c->segment) {
                return false;
            }
            ++taken;
        }
        held.assign(runs.end() - static_cast<std::ptrdiff_t>(taken), runs.end());
        for (std::size_t k = 0; k < taken; ++k) {
            row_ids_.remove_last_run();
        }
    }
    auto next_held = held.begin();
    std::size_t own_index = 0;
    for (std::size_t i = 0; i < added.size(); ++i) {
        if (is_own[i]) {
            if (others_first && own[own_index].segment != row_id_index::no_segment) {
                row_ids_.add_run(next_held->segment, std::move(next_held->intervals), next_held->count);
                ++next_held;
            }
            ++own_index;
            continue;
        }
        apply_operations(added[i]->operations);
    }
    return true;
}

void data_container_base::remove_twice_folded_rows()
{
    std::map<std::uint32_t, std::uint64_t> folded;
    row_id_range_set twice;
    for (const auto& c : snapshot_->commits) {
        for (const auto& op : c->operations) {
            const auto* fold = dynamic_cast<const fold_wal_op*>(op.get());
            if (fold == nullptr) {
                continue;
            }
            for (const auto& entry : fold->entries) {
                const auto seen = folded.find(entry.writer_id);
                if (seen == folded.end() || seen->second < entry.sequence || !row_ids_.has_segment(entry.block_id)) {
                    continue;
                }
                const auto first = row_id_index::make_row_id(entry.block_id, entry.offset);
                twice.insert_range(first, first + entry.count);
            }
            for (const auto& [writer, sequence] : fold->watermarks) {
                auto& highest = folded[writer];
                highest = std::max(highest, sequence);
            }
        }
    }
    if (!twice.empty()) {
        row_ids_.erase(twice);
    }
}

} // namespace morvenic::impl
