#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "morvlog/locks/lock.hpp"
#include "morvlog/log/morvlog.hpp"

namespace morvlog {

// The shared state of a log; asynchronous work holds it alive.
struct morvlog::impl : std::enable_shared_from_this<morvlog::impl> {
    struct pending_commit {
        std::shared_ptr<transaction> t;
        std::shared_ptr<branch> owner;
        std::optional<compactor> merge;
        std::shared_ptr<committed_payload> payload;
        std::optional<async::handle_base<std::string>> result;
        bool force_commit = false;
        bool skip_compaction = false;
        bool force_compaction = false;
        // A branch lock the transaction holds; released as the commit's
        // last stage, before its outcome is delivered (a record that never
        // runs releases it when it is dropped).
        std::shared_ptr<lock> held_lock;
    };

    // The transactions begun and not yet committed, oldest first, and
    // whether the head one is being committed.
    struct commit_queue {
        std::deque<pending_commit> entries;
        bool draining = false;
    };

    explicit impl(std::shared_ptr<commit_files_manager> m);

    std::shared_ptr<commit_files_manager> manager;
    std::shared_ptr<branch> meta;

    // Callers begin and commit transactions from several threads, so the
    // queue is reached only through `with_queue(f)`, which calls `f` under a
    // plain lock; `f` never waits and never calls back into the log.
    template <typename F>
    decltype(auto) with_queue(F&& f)
    {
        std::lock_guard lock(queue_mutex_);
        return std::forward<F>(f)(queue_);
    }
    template <typename F>
    decltype(auto) with_queue(F&& f) const
    {
        std::lock_guard lock(queue_mutex_);
        return std::forward<F>(f)(static_cast<const commit_queue&>(queue_));
    }

    async::promise<std::string> submit_commit(const std::shared_ptr<transaction>& t, std::optional<compactor> merge,
                                              bool skip_compaction);
    // Runs the head record; called with the drain flag set, without the lock.
    void start_commit(std::shared_ptr<transaction> t, std::shared_ptr<branch> owner, bool force_commit);
    void complete_commit(async::result<std::string>&& outcome);

private:
    mutable std::mutex queue_mutex_;
    commit_queue queue_;
};

} // namespace morvlog
