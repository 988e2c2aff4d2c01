#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "morvlog/branches/branch.hpp"
#include "morvlog/commit/transaction.hpp"
#include "morvlog/locks/lock.hpp"
#include "morvlog/snapshot/snapshot.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvlog {

// The commit log of one dataset: snapshots of its branches and the commits
// made through it, one at a time in begin order.
class morvlog {
public:
    struct impl;

    // A writable log over the dataset root's writer.
    explicit morvlog(std::shared_ptr<storage::writer> writer);
    // A read-only log.
    explicit morvlog(std::shared_ptr<storage::reader> reader);
    ~morvlog();

    // Touches no storage; a missing log shows on the first meta load.
    static async::promise<std::shared_ptr<morvlog>> open(std::shared_ptr<storage::reader> reader);
    // Writes the meta branch's first commit with `operations` (create-only)
    // and its counter; `log_exists_exception` when a log exists.
    static async::promise<std::shared_ptr<morvlog>> create(std::shared_ptr<storage::writer> writer,
                                                           std::vector<operation_ptr> operations,
                                                           std::optional<std::string> message);

    // `create` for a caller that has just made the store and alone writes to
    // it: the log comes with the meta branch's snapshot of its first commit,
    // installed. It is the snapshot a load of the meta branch then gives
    // (the file as its write reported it, the counter of 2 the creation
    // stored), made from the bytes just written instead of listed and read
    // back. Nothing of the store is read: it holds no log to test for, and
    // the exclusive write of the first commit refuses one that is there.
    static async::promise<std::pair<std::shared_ptr<morvlog>, std::shared_ptr<snapshot>>>
    create_in_new_store(std::shared_ptr<storage::writer> writer, std::vector<operation_ptr> operations,
                        std::optional<std::string> message);

    // The id of the live branch of that name from the meta branch's records;
    // answers younger than `max_age_ms` come from the log's cache.
    async::promise<std::optional<std::string>> find_branch_id(std::string_view name, std::int64_t max_age_ms);
    // Reads the meta branch's records afresh and settles when `branch_id` is
    // still a live branch. Otherwise fails with
    // `branch_identity_changed_exception` when the branch's name (its last
    // recorded name, else `name`) now belongs to another id, else with
    // `branch_deleted_exception`. A commit runs it before its claim, so that
    // nothing is written under an id that no branch carries any more.
    async::promise<void> confirm_branch_identity(std::string branch_id, std::string name);

    async::promise<std::shared_ptr<snapshot>> load_snapshot(std::shared_ptr<branch> owner,
                                                            std::optional<std::string> version = std::nullopt);

    // The snapshot of the branch's installed state when that state ends in
    // the commit named `stem` (see `installed_raw_snapshot_ending_in`); null
    // otherwise. For a committer that knows no other writer reaches the log:
    // the state its commit installed is then the newest, and the log need
    // not be read again to find it.
    async::promise<std::shared_ptr<snapshot>> installed_snapshot(const std::shared_ptr<branch>& owner,
                                                                 std::string_view stem);

    // The snapshot of a branch that no file was ever stored in, in a store
    // its caller has just made and alone writes to: what a load of the
    // newest state gives a branch whose folder lists nothing and whose
    // counter is absent, made and installed without reading storage. A
    // branch with an installed state is loaded as `load_snapshot` does.
    async::promise<std::shared_ptr<snapshot>> new_branch_snapshot(const std::shared_ptr<branch>& owner);

    // Queues a new transaction on the branch behind every earlier one.
    std::shared_ptr<transaction> begin_transaction(std::shared_ptr<branch> owner);
    // The same for a transaction that holds a branch lock until its commit
    // has settled.
    std::shared_ptr<transaction> begin_transaction(std::shared_ptr<branch> owner, lock held);
    // Whether a transaction of the log is waiting for its commit to settle,
    // and whether one of them holds a branch lock.
    bool has_open_transactions() const;
    // Takes a transaction that was begun and not committed out of the queue
    // (the transactions behind it move up) and releases the lock it holds;
    // settles once the lock is released. A transaction already committing
    // or unknown to the log is left alone.
    async::promise<void> abandon(std::shared_ptr<transaction> t);
    bool open_transaction_holds_lock() const;
    // The stem of the written commit file, or "" when nothing was written. A
    // transaction runs once it is at the head of the queue and requested.
    async::promise<std::string> commit(std::shared_ptr<transaction> t, std::optional<compactor> merge = std::nullopt,
                                       bool skip_compaction = false);

    // Queues a transaction that is written even when it holds no operations
    // (the empty commit that carries a merge's message). `force_compaction`:
    // its commit merges the branch's trailing small commits whatever their
    // count and size (the explicit compaction).
    std::shared_ptr<transaction> begin_forced_transaction(std::shared_ptr<branch> owner, bool force_compaction = false);

    // Appends a revert marker to the branch `branch_id` that hides every live
    // commit above `target_base` of `raw` (the branch's raw snapshot); a
    // missing message becomes one naming the reverted range. Settles once the
    // marker is stored.
    async::promise<void> revert_branch(std::shared_ptr<raw_snapshot> raw, std::string branch_id,
                                       std::uint32_t target_base, std::optional<std::string> message);

    // Rebinds the branch `name` from `current_id` to `new_id` in every meta
    // commit that names either id; `read_only_exception` without a writer.
    async::promise<void> change_branch_id(std::string name, std::string current_id, std::string new_id);

    const std::shared_ptr<branch>& meta_branch() const;
    const std::shared_ptr<commit_files_manager>& manager() const;
    bool is_read_only() const;

private:
    struct cached_lookup {
        std::optional<std::string> id;
        std::chrono::steady_clock::time_point stored;
    };

    // Shared with lookups in flight, which may outlive the log object.
    struct lookup_cache {
        std::mutex mutex;
        std::map<std::string, cached_lookup, std::less<>> entries;
    };

    std::shared_ptr<impl> impl_;
    std::shared_ptr<lookup_cache> lookups_ = std::make_shared<lookup_cache>();
};

} // namespace morvlog
