#pragma once

#include <cstdint>
#include <vector>

#include "async/impl/worker_core.hpp"
#include "async/queue.hpp"

namespace async::impl {

// Handle operations reach a queue through the queue pointer of a task
// handle, and a queue may be released at any moment, even by a task running
// on its own thread. Each handle operation therefore registers as a user of
// the queue it found for as long as it works on it, and a dying queue, once
// no handle names it any more, waits for its users to leave.

// Keeps the queue that holds the task of `handle` from being freed while the
// pin lives; empty when the task is gone.
class handle_pin {
public:
    explicit handle_pin(queue::id_type& handle);
    ~handle_pin();
    handle_pin(const handle_pin&) = delete;
    handle_pin& operator=(const handle_pin&) = delete;

    queue::impl* get() const noexcept { return queue_; }

private:
    void* bucket_;
    queue::impl* queue_;
};

// For a dying queue's destructor, once it has released every handle it held:
// returns when no other thread's handle operation is still inside `q`. The
// calling thread's own operations are not waited for (a task erased through
// its handle may hold the queue's last reference): they touch the queue no
// more once the erased task is destroyed.
void wait_for_handle_users(const queue::impl* q);

// The slot of the task that the calling thread is running from `core`'s
// lists, or -1.
std::int32_t running_slot_of(const worker_core& core) noexcept;

// What a dying queue does with one of its threads' lists: takes out the
// tasks still queued and lets go of every handle, the one of a task that the
// calling thread is running included. The taken tasks are destroyed by the
// caller, with no lock held.
void release_for_destruction(worker_core& core, std::vector<task_record>& dropped);

} // namespace async::impl
