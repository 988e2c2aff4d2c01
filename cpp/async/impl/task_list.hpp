#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "async/queue.hpp"

namespace async::impl {

// The task lists of one worker thread (or of the main queue): a slot table
// with a free list, a first-in first-out list of urgent tasks and a list of
// the other tasks in ascending priority. Not thread-safe: the owner's mutex
// guards every call.
class task_list {
public:
    task_list() = default;
    task_list(const task_list&) = delete;
    task_list& operator=(const task_list&) = delete;
    // Releases the handles of the remaining tasks, then destroys them.
    ~task_list();

    // Queues a task and points its handle at (owner, worker, slot).
    void insert(task_record task, queue::impl* owner, std::int32_t worker);

    // No task queued or running.
    bool empty() const noexcept { return live_count_ == 0; }
    bool has_queued() const noexcept { return !urgent_.empty() || !ranked_.empty(); }
    std::uint32_t queued_count() const noexcept { return static_cast<std::uint32_t>(urgent_.size() + ranked_.size()); }

    // Marks the next task (urgent first, else the highest priority, oldest
    // among equals) running and moves its callable out; -1 when none.
    std::int32_t start_next(task_function& callable);
    // Releases a finished task's handle and frees its slot.
    void finish(std::int32_t slot);

    // Takes the next task out entirely, keeping its handle and priority.
    task_record take_next();
    // Takes a queued task out entirely.
    task_record take(std::int32_t slot);
    // Takes every queued task out, in the order they would have run.
    std::vector<task_record> take_all();

    // Whether `slot` holds the task of `handle`.
    bool holds(std::int32_t slot, const queue::id_type* handle) const noexcept;
    bool is_running(std::int32_t slot) const noexcept { return slots_[static_cast<std::size_t>(slot)].running; }
    std::int32_t priority(std::int32_t slot) const noexcept { return slots_[static_cast<std::size_t>(slot)].priority; }
    // Moves a queued task to the position of its new priority.
    void set_priority(std::int32_t slot, std::int32_t priority);
    // The task keeps its place but no longer refers to its handle.
    void detach(std::int32_t slot) noexcept;

private:
    struct slot_entry {
        task_function function;
        queue::id_type* handle = nullptr;
        std::int32_t priority = 0;
        std::int32_t next_free = 0;
        bool live = false;
        bool running = false;
    };

    std::int32_t allocate();
    void free_slot(std::int32_t slot) noexcept;
    void link(std::int32_t slot);
    void unlink(std::int32_t slot);
    task_record extract(std::int32_t slot);

    std::deque<slot_entry> slots_;
    // Bit-inverted index of the first free slot; non-negative when none.
    std::int32_t free_head_ = 0;
    std::int32_t live_count_ = 0;
    std::deque<std::int32_t> urgent_;
    std::deque<std::int32_t> ranked_;
};

} // namespace async::impl
