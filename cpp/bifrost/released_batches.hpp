#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "base/fork_safe_mutex.hpp"
#include "morvenic_core/batch.hpp"

namespace bifrost {

// Batches a consumer is done with, left for the threads that prepare the
// next batches to free. Most of a batch's small objects were allocated by
// those threads; freed on the consumer's thread, each free waits for the
// allocator's lock of the thread that made it, which is busy making the
// next batch, while the same free on a preparing thread lands in that
// thread's own cache and serves its next allocation of the size. Any
// thread may keep a batch or free the kept ones; the list is reached only
// under the lock, and nothing is freed while it is held. The lock is
// fork-safe: a child forked while a preparing thread holds it still lets
// the batches it inherited go.
class released_batches {
public:
    // At most this many batches wait, and no more than a prefetcher keeps
    // in flight (its memory budget counts those): a consumer that lets one
    // go while the preparing threads are idle frees it itself once the
    // list is full, so the memory held beyond the consumer's own
    // references stays within what the queue holds. Deeper than the
    // batches a loop lets go between two batch preparations.
    static constexpr std::size_t most_kept = 16;

    // Keeps up to `capacity` batches, at least one and at most `most_kept`.
    explicit released_batches(std::size_t capacity);
    released_batches(const released_batches&) = delete;
    released_batches& operator=(const released_batches&) = delete;

    // Takes `done` to be freed later; false, with `done` untouched, when
    // the list is full. Never allocates.
    bool keep(morvenic_core::batch& done) noexcept;
    // Frees the batches kept so far on the calling thread.
    void free_kept();
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    // How many batches wait to be freed.
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

private:
    const std::size_t capacity_;
    base::fork_safe_mutex mutex_;
    std::vector<morvenic_core::batch> kept_;
    // The length of `kept_`, changed under the lock and read without it, so
    // that a preparation with nothing to free takes no lock.
    std::atomic<std::size_t> waiting_{0};
};

} // namespace bifrost
