/*
 * Keeps tasks in numbered slots while two index lists decide what runs next. A task holds its slot
 * number until it finishes or is taken out: start_next unlinks it but leaves the slot live until
 * finish, whereas take, take_next and take_all free the slot at once. slots_ is a deque, so
 * references to its entries stay valid as it grows at the end.
 */
#include "async/impl/task_list.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace async::impl {

task_list::~task_list()
{
    for (auto& s : slots_) {
        if (s.live && s.handle != nullptr) {
            release_task_handle(*std::exchange(s.handle, nullptr));
        }
    }
}

std::int32_t task_list::allocate()
{
    // Free slots chain through inverted indices, so 0 can mean none while slot 0 is stored as -1.
    // Freeing 3 and then 0 on an empty chain leaves the head at -1 and slot 0 linking to -4; the
    // next calls return 0, then 3, then append.
    if (free_head_ < 0) {
        const std::int32_t slot = ~free_head_;
        free_head_ = slots_[static_cast<std::size_t>(slot)].next_free;
        return slot;
    }
    slots_.emplace_back();
    return static_cast<std::int32_t>(slots_.size() - 1);
}

void task_list::free_slot(std::int32_t slot) noexcept
{
    auto& s = slots_[static_cast<std::size_t>(slot)];
    s.function = nullptr;
    s.handle = nullptr;
    s.live = false;
    s.running = false;
    s.next_free = free_head_;
    free_head_ = ~slot;
    --live_count_;
}

void task_list::link(std::int32_t slot)
{
    const std::int32_t p = slots_[static_cast<std::size_t>(slot)].priority;
    if (p == urgent_priority) {
        urgent_.push_back(slot);
        return;
    }
    // First position whose priority is not smaller: equal priorities queue up
    // in front of older ones, and the back is taken first.
    auto at = std::lower_bound(ranked_.begin(), ranked_.end(), p,
                               [&](std::int32_t s, std::int32_t value) { return priority(s) < value; });
    // With ranked priorities 1, 5, 5, a new 5 goes in at index 1, so both older ones leave from
    // the back before it.
    ranked_.insert(at, slot);
}

void task_list::unlink(std::int32_t slot)
{
    const std::int32_t p = priority(slot);
    if (p == urgent_priority) {
        auto it = std::find(urgent_.begin(), urgent_.end(), slot);
        assert(it != urgent_.end());
        urgent_.erase(it);
        return;
    }
    // Finds the first task of equal priority, then scans on for the slot itself. The stored
    // priority must still be the one the slot was linked with.
    auto it = std::lower_bound(ranked_.begin(), ranked_.end(), p,
                               [&](std::int32_t s, std::int32_t value) { return priority(s) < value; });
    while (it != ranked_.end() && *it != slot) {
        ++it;
    }
    assert(it != ranked_.end());
    ranked_.erase(it);
}

void task_list::insert(task_record task, queue::impl* owner, std::int32_t worker)
{
    const std::int32_t slot = allocate();
    ++live_count_;
    auto& s = slots_[static_cast<std::size_t>(slot)];
    s.function = std::move(task.function);
    s.handle = std::exchange(task.handle, nullptr);
    s.priority = task.priority;
    s.live = true;
    s.running = false;
    link(slot);
    if (s.handle != nullptr) {
        s.handle->worker.store(worker, std::memory_order_relaxed);
        s.handle->slot.store(slot, std::memory_order_relaxed);
        // Stored last with release: whoever loads this holder with acquire also sees the worker
        // and slot written above.
        s.handle->holder.store(owner, std::memory_order_release);
    }
}

std::int32_t task_list::start_next(task_function& callable)
{
    std::int32_t slot;
    if (!urgent_.empty()) {
        slot = urgent_.front();
        urgent_.pop_front();
    } else if (!ranked_.empty()) {
        slot = ranked_.back();
        ranked_.pop_back();
    } else {
        return -1;
    }
    auto& s = slots_[static_cast<std::size_t>(slot)];
    // A running task is in neither list but still counts as live, so empty() stays false until
    // finish.
    s.running = true;
    callable = std::move(s.function);
    return slot;
}

void task_list::finish(std::int32_t slot)
{
    auto& s = slots_[static_cast<std::size_t>(slot)];
    if (s.handle != nullptr) {
        release_task_handle(*std::exchange(s.handle, nullptr));
    }
    free_slot(slot);
}

task_record task_list::extract(std::int32_t slot)
{
    auto& s = slots_[static_cast<std::size_t>(slot)];
    task_record record(std::move(s.function), std::exchange(s.handle, nullptr), s.priority);
    free_slot(slot);
    return record;
}

// Needs a queued task: with both lists empty, back() is undefined.
task_record task_list::take_next()
{
    std::int32_t slot;
    if (!urgent_.empty()) {
        slot = urgent_.front();
        urgent_.pop_front();
    } else {
        slot = ranked_.back();
        ranked_.pop_back();
    }
    return extract(slot);
}

task_record task_list::take(std::int32_t slot)
{
    unlink(slot);
    return extract(slot);
}

std::vector<task_record> task_list::take_all()
{
    std::vector<task_record> records;
    records.reserve(queued_count());
    while (has_queued()) {
        records.push_back(take_next());
    }
    return records;
}

bool task_list::holds(std::int32_t slot, const queue::id_type* handle) const noexcept
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) {
        return false;
    }
    const auto& s = slots_[static_cast<std::size_t>(slot)];
    // A handle can carry the number of a slot since reused, so the stored pointer has to match
    // too.
    return s.live && s.handle == handle;
}

void task_list::set_priority(std::int32_t slot, std::int32_t priority)
{
    // unlink searches by the old priority, so it must run before the new one is written.
    unlink(slot);
    slots_[static_cast<std::size_t>(slot)].priority = priority;
    link(slot);
}

void task_list::detach(std::int32_t slot) noexcept
{
    auto& s = slots_[static_cast<std::size_t>(slot)];
    if (s.handle != nullptr) {
        release_task_handle(*std::exchange(s.handle, nullptr));
    }
}

} // namespace async::impl
