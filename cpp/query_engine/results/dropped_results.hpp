#pragma once

// Results their caller has dropped, destroyed later on another thread. The
// last reference to a small result is mostly dropped by the Python thread
// that read it, with the interpreter lock held: tearing its dataset down
// there (the container, its columns, its log and its private store, a few
// hundred objects freed one by one) kept that thread, and every Python
// thread waiting for the lock, busy for about 15 us, as long as a point
// query's scan. Handed here instead, the teardown runs on the thread that
// resets the database of the next query, once that query has answered,
// while its caller reads the answer. No thread is woken for it (a wake-up
// would cost the dropping thread about what the teardown does), and the
// query's worker, wanted again as soon as its caller has read the answer,
// does not do it.
//
// What waits here is bounded: only small results are taken (see
// `defer_rows_limit`), at most `capacity` of them; with no room the caller
// destroys its result itself, as it did before. They wait at most until the
// next query whose database is reset ends or, after queries answered
// without a reset, until `teardown_batch` of them wait, or until the
// interpreter exits, when `close` destroys them while the queues still run
// and takes no more.
//
// Thread safety: every member may be called from any threads at once; the
// held results are destroyed by the calling thread outside the lock. A
// forked child leaves the results its parent held: their objects may hold
// locks of threads the child does not have.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/fork_safe_mutex.hpp"

namespace query_engine {

// What a dropped result holds alive; destroying it tears the result down.
class dropped_result {
public:
    virtual ~dropped_result() = default;
};

class dropped_results {
public:
    // How many dropped results may wait at once.
    static constexpr std::size_t capacity = 8;
    // The largest result, in rows times columns, that waits: one whose
    // teardown is short next to its own reading. Only results of fixed-width
    // cells wait, so their memory is small too (at most 64 KiB each).
    static constexpr std::int64_t defer_rows_limit = 4096;
    // How many results wait before a query that needs no reset of its
    // database has them torn down (a query whose database is reset tears
    // down whatever waits).
    static constexpr std::size_t teardown_batch = 4;

    dropped_results() = default;
    dropped_results(const dropped_results&) = delete;
    dropped_results& operator=(const dropped_results&) = delete;
    // Destroys what still waits (a forked child leaves it).
    ~dropped_results();

    // Takes `result` to be destroyed later when there is room and the
    // results are not closed; hands it back otherwise, for the caller to
    // destroy.
    std::unique_ptr<dropped_result> defer(std::unique_ptr<dropped_result> result) noexcept;

    // Destroys every result waiting now, on the calling thread.
    void destroy_waiting() noexcept;

    // Destroys every result waiting now and takes no more.
    void close() noexcept;

    // How many results wait now.
    [[nodiscard]] std::size_t waiting() noexcept;

private:
    using held_list = std::array<std::unique_ptr<dropped_result>, capacity>;

    // Under `mutex_`: moves the held results out, leaving those a forked
    // child inherited.
    held_list take_locked() noexcept;

    base::fork_safe_mutex mutex_;
    // Under `mutex_`: the waiting results, the first `count_` of `held_`,
    // and the process that holds them.
    held_list held_;
    std::size_t count_ = 0;
    pid_t held_by_ = 0;
    bool closed_ = false;
};

// The results dropped by the process's callers, drained where the query
// databases are reset; never destroyed itself.
dropped_results& process_dropped_results();

} // namespace query_engine
