/*
 * Keeps the waiters of a load in reusable slots and completes them once they have been taken out.
 * Free slots form a linked list threaded through the slots themselves, with indices stored as
 * complements so that 0 can mean the end of the list.
 */
#include "chunk_format/waiter_table.hpp"

namespace chunk_format::impl {

int waiter_table::add(std::shared_ptr<waiter_state> state)
{
    ++active_;
    // After slots 3 and 5 are freed in that order, the head is ~5 = -6 and slot 5 links to ~3 =
    // -4, so the next two calls return 5, then 3.
    if (free_head_ < 0) {
        const int index = ~free_head_;
        slot& s = slots_[static_cast<std::size_t>(index)];
        free_head_ = s.next_free;
        s.state = std::move(state);
        return index;
    }
    slots_.push_back(slot{std::move(state), 0});
    return static_cast<int>(slots_.size() - 1);
}

bool waiter_table::remove(int index, const waiter_state* state)
{
    if (index < 0 || static_cast<std::size_t>(index) >= slots_.size()) {
        return false;
    }
    slot& s = slots_[static_cast<std::size_t>(index)];
    // Comparing the state stops a late release from freeing a slot that has since gone to another
    // waiter.
    if (!s.state || s.state.get() != state) {
        return false;
    }
    s.state.reset();
    s.next_free = free_head_;
    free_head_ = ~index;
    --active_;
    return true;
}

std::vector<std::shared_ptr<waiter_state>> waiter_table::take_all()
{
    std::vector<std::shared_ptr<waiter_state>> out;
    out.reserve(active_);
    for (slot& s : slots_) {
        if (s.state) {
            out.push_back(std::move(s.state));
        }
    }
    slots_.clear();
    active_ = 0;
    // The free list must be reset with the slots, or add() would index into the emptied deque.
    free_head_ = 0;
    return out;
}

void complete_waiters(const std::vector<std::shared_ptr<waiter_state>>& waiters, const std::exception_ptr& error)
{
    for (const auto& state : waiters) {
        const async::handle_base<void> waiter(state);
        if (error) {
            waiter.set_exception(error);
        } else {
            waiter.set_value();
        }
    }
}

} // namespace chunk_format::impl
