// Query snapshots of a container: the copy of its state that a query reads,
// and the registry of the snapshots alive in the process.
#include "morvenic/container/frozen_container.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/fork_safe_mutex.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/wal/wal_path.hpp"

namespace morvenic::impl {

namespace {

// The snapshots alive in the process, for the datafile clean-up; expired
// entries are dropped as new ones come. Every query takes the lock, so a
// fork may catch another thread holding it: a child's first query would
// then wait for a thread it does not have.
struct snapshot_registry {
    // Lock order: a container's state lock may be held when this one is taken, as
    // `freeze_for_query` does, so no state lock may be taken while this one is held.
    base::fork_safe_mutex mutex;
    // Weak, so that being listed here does not keep a snapshot alive: it dies with its last query,
    // result or container.
    std::vector<std::weak_ptr<const frozen_container>> entries;
};

snapshot_registry& registry()
{
    // Built on the first call; the language makes that safe when several threads come first
    // together.
    static snapshot_registry instance;
    return instance;
}

void register_snapshot(const std::shared_ptr<const frozen_container>& snapshot)
{
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    // Sweeping on each registration bounds the list by the snapshots alive plus those that died
    // since the last one.
    std::erase_if(r.entries, [](const auto& entry) { return entry.expired(); });
    r.entries.push_back(snapshot);
}

} // namespace

// Gives each query the same kept copy for as long as `frozen_` is set, so the state is copied once
// and not once per query. The check and the copy run inside `lookup_state`, because
// `freeze_locked` needs the state lock of this container.
std::shared_ptr<heimdall::dataset_view> data_container_base::freeze_for_query()
{
    return lookup_state([&]() -> std::shared_ptr<heimdall::dataset_view> {
        if (!frozen_) {
            auto made = frozen_container::freeze_locked(*this);
            // Registered before it is kept: if this throws, `frozen_` is still empty and the next
            // query starts over, so no kept snapshot is unknown to the clean-up.
            register_snapshot(made);
            frozen_ = std::move(made);
        }
        return frozen_;
    });
}

// Runs `change` under the state lock, whether or not the caller has it. A caller that has it gets
// the change made in place, and its hold stops counting as a mere lookup, since it has now altered
// state.
template <typename F>
void data_container_base::change_setting(F&& change)
{
    if (holds_state_lock()) {
        std::forward<F>(change)();
        lookup_hold_ = false;
        return;
    }
    with_state(std::forward<F>(change));
}

void data_container_base::set_indexing_mode(morvenic::indexing_mode mode)
{
    // The mode is atomic, yet it is stored under the state lock: `copy_read_state_locked` reads it
    // there, so a snapshot sees it in step with the rest of the state.
    change_setting([&] { indexing_mode_.store(mode); });
}

void data_container_base::set_compaction_mode(morvenic::compaction_mode mode)
{
    change_setting([&] { compaction_mode_.store(mode); });
}

// Fills this newly made container from `live` and tells whether it took over provisional rows.
// Both state locks must be held. This object must already be owned by a shared pointer, because
// `base_handle` is called below; a constructor could not do this work.
bool data_container_base::copy_read_state_locked(const data_container_base& live)
{
    live.expect_state_lock();
    expect_state_lock();
    row_ids_ = live.row_ids_;
    schema_ = live.schema_;
    snapshot_ = live.snapshot_;
    report_ = live.report_;
    rebuild_issues_from_ = live.rebuild_issues_from_;
    creds_key_ = live.creds_key_;
    // Atomics cannot be assigned from one another, hence the load and store here and for the modes
    // below.
    link_provider_.store(live.link_provider_.load());
    creds_resolved_ = live.creds_resolved_;
    indexing_mode_.store(live.indexing_mode_.load());
    compaction_mode_.store(live.compaction_mode_.load());
    statistics_on_first_read_.store(live.statistics_on_first_read_.load());
    deferred_statistics_ = live.deferred_statistics_;
    heavy_remaps_ = live.heavy_remaps_;
    superseded_blocks_ = live.superseded_blocks_;
    revert_tolerance_ = live.revert_tolerance_;
    // Datafiles never change once written: one reader serves both.
    reader_cache_ = live.reader_cache_;
    if (live.overlay_installed_.load() && live.wal_state_ != nullptr) {
        // The provisional rows of the write-ahead log, as they are now.
        auto wal = std::make_shared<wal_state>();
        // A new object takes these three members instead of sharing the live pointer, so a row
        // count that the live container changes later does not show up here.
        wal->location = live.wal_state_->location;
        wal->overlay_rows = live.wal_state_->overlay_rows;
        wal->overlay = live.wal_state_->overlay;
        wal_state_ = std::move(wal);
        wal_enabled_ = live.wal_enabled_.load();
        overlay_installed_ = true;
    }
    // The columns get a weak pointer to their container: the container owns them, and a strong one
    // would form a cycle that never frees the snapshot.
    const std::weak_ptr<data_container_base> self = base_handle();
    for (const auto& [id, column] : live.columns_) {
        columns_.emplace(id, column->frozen_copy(self));
    }
    // An overlay without rows does not count: installed with `overlay_rows` at 0 gives false, and
    // with 3 gives true.
    return overlay_installed_.load() && wal_state_ != nullptr && wal_state_->overlay_rows > 0;
}

std::shared_ptr<frozen_container> frozen_container::freeze_locked(const data_container_base& live)
{
    // Made empty first and filled afterwards, so that the shared pointer exists when the columns
    // ask for their container's handle.
    auto frozen = std::make_shared<frozen_container>(live.branch(), live.version(), live.log());
    // Takes the new container's own lock, which the copy checks for besides the live one.
    frozen->with_state([&] {
        // Provisional rows of the write-ahead log are in no commit either.
        const bool provisional = frozen->copy_read_state_locked(live);
        // Both conditions are needed: a live state that is committed but has 3 overlay rows gives
        // false, and `committed_version` then names no version.
        frozen->committed_ = live.state_is_committed() && !provisional;
    });
    return frozen;
}

frozen_container::frozen_container(std::shared_ptr<morvlog::branch> branch, std::optional<std::string> version,
                                   std::shared_ptr<morvlog::morvlog> log)
    : data_container_base(std::move(branch), std::move(version), std::move(log))
{
}

frozen_container::~frozen_container() = default;

std::shared_ptr<data_container_base> frozen_container::base_handle()
{
    // `shared_from_this` yields the `dataset_view` base. The aliasing constructor points at the
    // other base while sharing the same ownership count, so either pointer keeps the whole
    // snapshot alive.
    return std::shared_ptr<data_container_base>(shared_from_this(), this);
}

std::shared_ptr<column_view> frozen_container::make_column(std::uint32_t, const morvenic_core::type&)
{
    throw exception("A query snapshot makes no columns.");
}

std::shared_ptr<heimdall::column_view> frozen_container::handed_out(const std::shared_ptr<column_view>& column) const
{
    // The aliasing pointer owns the snapshot, which owns the column.
    return {std::const_pointer_cast<heimdall::dataset_view>(shared_from_this()),
            static_cast<heimdall::column_view*>(column.get())};
}

icm::json frozen_container::to_json() const
{
    auto out = location_json();
    if (auto version = committed_version()) {
        out.set("version", icm::json(std::move(*version)));
    }
    return out;
}

// Empty in two cases: the copied state held uncommitted rows, or it was committed but no commit
// snapshot is held to name a version.
std::optional<std::string> frozen_container::committed_version() const
{
    if (!committed_) {
        return std::nullopt;
    }
    const auto held = snapshot();
    if (!held) {
        return std::nullopt;
    }
    return held->version;
}

std::shared_ptr<heimdall::column_view> frozen_container::get_column_view(std::int32_t index) const
{
    return handed_out(column_view_at(index));
}

std::vector<std::shared_ptr<heimdall::column_view>> frozen_container::column_views() const
{
    const auto ordered = columns_in_order();
    std::vector<std::shared_ptr<heimdall::column_view>> out;
    out.reserve(ordered.size());
    for (const auto& column : ordered) {
        out.push_back(handed_out(column));
    }
    return out;
}

std::vector<heimdall::column_rows>
frozen_container::request_column_rows(std::int64_t begin, std::int64_t end, storage::fetch_options,
                                      const std::set<std::string, std::less<>>& stored_bytes,
                                      const std::shared_ptr<nd::array_allocator>& allocator) const
{
    // `base_handle` is not const, hence the cast; it is called for an owning pointer to this
    // snapshot. The fetch options are not used here.
    return request_rows_together(const_cast<frozen_container*>(this)->base_handle(), begin, end, stored_bytes,
                                 allocator);
}

std::shared_ptr<heimdall::dataset_view> frozen_container::query_snapshot()
{
    return shared_from_this();
}

// Gathers the paths in two steps: the column indexes under the state lock, then the files named by
// `referenced_files` after it is released. A file reached by several routes is listed several
// times, so callers must cope with duplicates.
std::vector<std::string> frozen_container::held_files() const
{
    std::vector<std::string> paths;
    const auto add = [&](const morvenic_core::datafile& file) {
        // A null datafile or one without a path has nothing to list.
        if (file && !file->path.empty()) {
            paths.push_back(file->path);
        }
    };
    with_state([&] {
        for (const auto& [id, column] : columns()) {
            const auto& index = column->datafile_index();
            for (const auto& [segment, block] : index.blocks) {
                for (const auto& [first, file] : block.datafiles) {
                    add(file);
                }
            }
            // Rewritten values lie apart from the blocks, in runs of locations that each name a
            // file, so they need a walk of their own.
            for (const auto& [first, run] : index.rewritten.runs) {
                for (const auto& location : run) {
                    add(location.file);
                }
            }
        }
    });
    for (auto& [path, bytes] : referenced_files()) {
        paths.push_back(std::move(path));
    }
    return paths;
}

// Starts from the handle's description and overwrites only its version. Without a handle the
// snapshot describes itself.
icm::json query_origin::to_json() const
{
    if (!handle_) {
        return snapshot_->to_json();
    }
    auto out = handle_->to_json();
    // A version can only be set on an object, so a description of another shape is returned as it
    // came.
    if (auto version = snapshot_->committed_version(); version && out.is_object()) {
        out.set("version", icm::json(std::move(*version)));
    }
    return out;
}

const query_origin* query_origin_of(const std::shared_ptr<const heimdall::dataset_view>& view) noexcept
{
    // The pointer form of the cast gives null for a missing origin or one of another kind and does
    // not throw, as `noexcept` requires.
    return dynamic_cast<const query_origin*>(heimdall::origin_of(view));
}

std::shared_ptr<heimdall::dataset_view> snapshot_for(std::shared_ptr<heimdall::dataset_view> snapshot,
                                                     std::shared_ptr<heimdall::dataset_view> origin)
{
    auto frozen = std::dynamic_pointer_cast<frozen_container>(snapshot);
    // Also the way out for a null `snapshot`, which the cast turns into null.
    if (!frozen) {
        return snapshot;
    }
    // The container's kept snapshot holds no handle; only this pointer does.
    auto& target = static_cast<heimdall::dataset_view&>(*frozen);
    // `target` was bound before `frozen` is moved from; it stays valid because the new origin now
    // owns the snapshot.
    return heimdall::with_origin(target, std::make_shared<const query_origin>(std::move(frozen), std::move(origin)));
}

std::vector<std::string> files_of_live_snapshots()
{
    // Declared outside the locked block: should one of these pointers turn out to be the last
    // owner, the snapshot is destroyed after the registry lock is released.
    std::vector<std::shared_ptr<const frozen_container>> alive;
    {
        auto& r = registry();
        const std::lock_guard lock(r.mutex);
        for (const auto& entry : r.entries) {
            // Locking the weak pointer either takes a share in the snapshot or yields null for one
            // that has died, so nothing found here can vanish during the walk below.
            if (auto snapshot = entry.lock()) {
                alive.push_back(std::move(snapshot));
            }
        }
    }
    std::vector<std::string> paths;
    for (const auto& snapshot : alive) {
        // Called without the registry lock, as `held_files` takes the snapshot's state lock.
        auto held = snapshot->held_files();
        paths.insert(paths.end(), std::make_move_iterator(held.begin()), std::make_move_iterator(held.end()));
    }
    return paths;
}

} // namespace morvenic::impl
