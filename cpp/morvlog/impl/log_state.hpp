#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/promise.hpp"
#include "morvlog/lock.hpp"
#include "morvlog/morvlog.hpp"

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

    explicit impl(std::shared_ptr<commit_files_manager> m);

    std::shared_ptr<commit_files_manager> manager;
    std::shared_ptr<branch> meta;
    std::recursive_mutex queue_mutex;
    std::deque<pending_commit> queue;
    bool draining = false;

    async::promise<std::string> submit_commit(const std::shared_ptr<transaction>& t, std::optional<compactor> merge,
                                              bool skip_compaction);
    // Runs the head record; called with the drain flag set, without the lock.
    void start_commit(std::shared_ptr<transaction> t, std::shared_ptr<branch> owner, bool force_commit);
    void complete_commit(async::result<std::string>&& outcome);
};

} // namespace morvlog
