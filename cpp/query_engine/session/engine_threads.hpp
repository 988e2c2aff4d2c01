#pragma once

// The threads PostgreSQL-dialect queries run the engine on. Every query runs
// on its own query-queue worker; a query over many rows may also borrow
// helper threads, which run its database's engine tasks beside that worker
// until the query ends. All queries share one budget of usable CPUs: each
// running query counts its own worker, and helpers are lent only while the
// count stays within the budget, so queries running at once never run more
// engine threads together than there are CPUs (beyond their own workers,
// which the query queue bounds).
//
// Each session database is made with as many engine threads as the budget
// holds, all of them counted as external: the engine starts none of its own
// and plans its parallel work for that many, and the tasks it schedules are
// run by whoever runs the database's tasks, the query's worker always and
// the borrowed helpers while they are lent. The worker alone can run every
// task, so a query never waits for a helper to become free.
//
// A plan whose scan is its last parallel work lets its helpers go once the
// scan has handed out its last block: what is left (an aggregate's final
// states, the result's collection) then runs on the worker, which is awake
// and waiting for it, rather than on a helper that fell asleep between its
// last block and those tasks and must be woken for them, late on a busy
// machine; the helpers' threads are back in the budget for the queries
// running beside it once they have left.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "async/bg_queue.hpp"
#include "base/fork_safe_mutex.hpp"

namespace duckdb {
class DatabaseInstance;
} // namespace duckdb

namespace query_engine {

// How many engine threads may run at once: the CPUs the process may use
// (its CPU affinity and its control group's quota); at least 1.
std::int32_t engine_thread_limit();

// A count of engine threads in use against a limit. Callable from any thread.
class engine_thread_budget {
public:
    explicit engine_thread_budget(std::int32_t limit) noexcept;
    engine_thread_budget(const engine_thread_budget&) = delete;
    engine_thread_budget& operator=(const engine_thread_budget&) = delete;

    // Counts a query's own thread, which it runs on whatever the count.
    void enter() noexcept;
    // Takes up to `wanted` more threads, as many as keep the count within
    // the limit; returns how many were taken (0 when `wanted` is not
    // positive or the budget is spent).
    std::int32_t take(std::int32_t wanted) noexcept;
    // Hands back `count` threads counted by `enter` or `take`.
    void give_back(std::int32_t count) noexcept;
    // Forgets every count: for a forked child, where none of the threads
    // counted exists.
    void reset() noexcept;

    [[nodiscard]] std::int32_t limit() const noexcept { return limit_; }
    [[nodiscard]] std::int32_t in_use() const noexcept;
    // The most threads `take` has left in use since the budget was made.
    [[nodiscard]] std::int32_t peak_taken() const noexcept;

private:
    const std::int32_t limit_;
    mutable base::fork_safe_mutex mutex_;
    std::int32_t in_use_ = 0;
    std::int32_t peak_taken_ = 0;
};

// The process-wide budget, sized by `engine_thread_limit` when first used.
engine_thread_budget& engine_threads();

// The engine threads of the query that runs in one database: its own
// thread, counted from construction to destruction, and the helpers it has
// borrowed. Made by the session around the query's run, on its worker;
// `widen` may be called from any of the query's engine threads.
class query_threads {
public:
    // Registers the query for `database` (see `find_query_threads`) with
    // the process-wide budget and helper queue. When not even one helper
    // thread can start (no memory left for its stack), the query runs on its
    // own thread alone.
    explicit query_threads(duckdb::DatabaseInstance& database);
    // The same with a budget and helper queue of the caller's (for tests).
    query_threads(duckdb::DatabaseInstance& database, engine_thread_budget& budget, async::bg_queue helpers);
    query_threads(const query_threads&) = delete;
    query_threads& operator=(const query_threads&) = delete;
    // Stops the helpers, waits until none runs a task of the database any
    // more (a helper finishes the task it is in), unregisters the query and
    // hands its threads back. The database may be reused or destroyed after.
    ~query_threads();

    // Raises the query's threads towards `wanted` as far as the budget
    // allows, lending a helper for each thread added; never lowers them.
    // Returns the threads the query runs on now, at least 1.
    std::int32_t widen(std::int32_t wanted);
    // `widen` to at most `wanted`, and to no more than the engine tasks
    // queued in the database now and the caller's own thread: a pipeline the
    // engine runs on one thread queues none, and borrows nothing.
    std::int32_t widen_for_queued_tasks(std::int32_t wanted);
    [[nodiscard]] std::int32_t threads() const;

    // Whether the query's scans let the helpers go when they end (see
    // `release_helpers`): set once the plan is made, for a plan that runs
    // nothing in parallel after its one scan.
    void set_release_after_scan(bool release) noexcept;
    [[nodiscard]] bool releases_after_scan() const noexcept;

    // Lets every helper lent so far go once it is through with the task it
    // runs: none takes a task of the database after that one, except that a
    // helper asleep when this is called wakes and may run one task it finds
    // queued. The query's own thread runs the rest; a later `widen` lends
    // new helpers. Each helper's thread goes back to the budget as it
    // leaves. Callable from any of the query's engine threads, any number of
    // times.
    void release_helpers() noexcept;

private:
    struct helper;
    query_threads(duckdb::DatabaseInstance& database, engine_thread_budget& budget,
                  std::optional<async::bg_queue> helpers);
    // Stops every helper and waits until none runs; returns how many were
    // cancelled before they ran.
    std::int32_t stop_helpers() noexcept;

    duckdb::DatabaseInstance& database_;
    engine_thread_budget& budget_;
    // Empty when the helper queue could not start.
    std::optional<async::bg_queue> helpers_queue_;
    std::atomic<bool> release_after_scan_{false};
    mutable base::fork_safe_mutex mutex_;
    // Under `mutex_`: every helper lent, released or not (`stop_helpers`
    // waits for them all), and how many of them are not released.
    std::vector<std::shared_ptr<helper>> helpers_;
    std::int32_t active_ = 0;
};

// The threads of the query running in `database`, or null when none is
// registered. The object lives until that query's run ends, which outlasts
// every callback of its scans.
query_threads* find_query_threads(const duckdb::DatabaseInstance& database);

// The engine threads a scan of about `rows` rows asks for: one per
// `rows_per_engine_thread` rows, at least 1. A point query, whose pushed
// filters leave a block or a few, keeps one thread. A thread of fewer rows
// costs more in waking it and in the engine's per-task state and collections
// than it scans: on a machine busy with other work, a million rows ran on 8
// threads in less time than on 16.
inline constexpr std::int64_t rows_per_engine_thread = std::int64_t{128} << 10;
std::int32_t wanted_engine_threads(std::int64_t rows) noexcept;

} // namespace query_engine
