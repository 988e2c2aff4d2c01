#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include "async/impl/spin_flag.hpp"
#include "async/promise.hpp"

namespace chunk_format::impl {

// The promise state of one waiter on a chunk load.
using waiter_state = async::handle_base<void>::data_type;
using chunk_lock = async::impl::spin_flag;

// The waiters of one load. Slots never move once made; freed slots are reused
// last-freed first. Not locked: its owner guards it.
class waiter_table {
public:
    // Takes a slot for the state and returns its index.
    int add(std::shared_ptr<waiter_state> state);
    // Frees the slot when it still holds `state`; false otherwise (the
    // table was taken out or the slot reused since).
    bool remove(int slot, const waiter_state* state);
    [[nodiscard]] std::uint32_t active() const noexcept { return active_; }
    // Every active waiter, in slot order; the table is left empty.
    std::vector<std::shared_ptr<waiter_state>> take_all();

private:
    struct slot {
        std::shared_ptr<waiter_state> state; // null when free
        int next_free = 0;                   // complement of the next free slot, 0 for none
    };
    std::deque<slot> slots_;
    std::uint32_t active_ = 0;
    int free_head_ = 0;
};

// Completes taken waiters with success, or with the error when one is given.
void complete_waiters(const std::vector<std::shared_ptr<waiter_state>>& waiters, const std::exception_ptr& error);

// A waiter's promise: cancelling it releases its slot in the chunk object
// (`Chunk::release_waiter(key, state)`), and its priority is forwarded to the
// load it waits on (`Chunk::raise_priority(key, priority)`).
template <typename Chunk, typename Key>
class chunk_handle : public async::handle_base<void> {
public:
    chunk_handle(std::shared_ptr<data_type> state, std::shared_ptr<Chunk> chunk, Key key) noexcept
        : async::handle_base<void>(std::move(state))
        , chunk_(std::move(chunk))
        , key_(key)
    {
    }
    bool cancel() const
    {
        if (is_cancelled()) {
            return true;
        }
        const bool present = async::handle_base<void>::cancel();
        chunk_->release_waiter(key_, data().get());
        return present;
    }
    void set_priority(std::int32_t priority) const
    {
        if (!is_cancelled()) {
            chunk_->raise_priority(key_, priority);
        }
    }

private:
    std::shared_ptr<Chunk> chunk_;
    Key key_;
};

template <typename Chunk, typename Key>
async::promise<void> make_chunk_promise(std::shared_ptr<waiter_state> state, std::shared_ptr<Chunk> chunk, Key key)
{
    return async::promise<void>(std::make_unique<async::impl::concrete_holder_<void, chunk_handle<Chunk, Key>>>(
        std::move(state), std::move(chunk), key));
}

} // namespace chunk_format::impl
