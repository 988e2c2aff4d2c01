#pragma once

// Results their caller has dropped, destroyed later by the same thread. The
// last reference to a small result is mostly dropped by the Python thread
// that read it, with the interpreter lock held: tearing its dataset down
// there (the container, its columns, its log and its private store, a few
// hundred objects freed one by one) kept that thread, and every Python
// thread waiting for the lock, busy for about 15 us, as long as a point
// query's scan. Handed here instead, the teardown runs when that thread's
// next query has been started, with the lock released. It stays on the
// thread that made and dropped the result: torn down on another thread,
// the frees of a few hundred blocks of the dropping thread's heap met that
// thread's next query in the allocator's locks, and each such meeting woke
// a sleeping thread, which cost more than the teardown itself.
//
// What waits is bounded: only small results are taken (see
// `defer_rows_limit`), only on a thread that runs queries, at most
// `capacity` of them per thread; with no room the caller destroys its
// result itself. They wait at most until the thread's next query, until the
// thread ends, or until the interpreter exits, when
// `close_dropped_results` destroys them while the queues still run and has
// every list take no more.
//
// Thread safety: every member of a list may be called from any threads at
// once; the held results are destroyed by the calling thread outside the
// lock. A forked child leaves the results its parent held: their objects
// may hold locks of threads the child does not have.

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

// Takes `result` to wait on the calling thread's list when the thread runs
// queries (see `destroy_results_dropped_here`) and the list has room; hands
// it back otherwise, for the caller to destroy.
std::unique_ptr<dropped_result> defer_dropped_result(std::unique_ptr<dropped_result> result) noexcept;

// Destroys the results the calling thread dropped before, on it, and has the
// small results it drops from now on wait for its next call.
void destroy_results_dropped_here() noexcept;

// How many results the calling thread's list holds now.
[[nodiscard]] std::size_t results_dropped_here() noexcept;

// Destroys what every thread's list holds, on the calling thread, and has
// every list, present and to come, take no more.
void close_dropped_results() noexcept;

} // namespace query_engine
