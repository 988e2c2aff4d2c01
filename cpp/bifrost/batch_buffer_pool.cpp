#include "bifrost/batch_buffer_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "async/timer_manager.hpp"
#include "base/mimalloc_allocator.hpp"

namespace bifrost {

namespace {

constexpr std::size_t buffer_alignment = alignof(std::max_align_t);

std::uint64_t allocated_bytes(std::uint64_t bytes) noexcept
{
    return std::max<std::uint64_t>(bytes, 1);
}

// The pool a loop that ended left for the next one, reached only through
// the members below, which take its lock. Each pool left gets a new turn,
// so the timer of a pool taken or replaced since finds another turn and
// leaves the pool waiting now alone. Never destroyed: loops may end on
// threads that still run while the process exits. The lock is fork-safe,
// as the pools' own are.
class waiting_pool {
public:
    // A pool taken out of the wait, with the timer to cancel, if any.
    struct taken_pool {
        std::shared_ptr<batch_buffer_pool> pool;
        std::optional<async::timer_manager::timer_id> timer;
    };

    // The pool waiting, if any.
    taken_pool take_waiting()
    {
        std::lock_guard lock(mutex_);
        ++turn_;
        return {std::exchange(pool_, nullptr), std::exchange(timer_, std::nullopt)};
    }

    // Puts `pool` in place of the one waiting, which is handed back; the
    // turn of `pool` is `turn`.
    taken_pool wait_for_next(std::shared_ptr<batch_buffer_pool> pool, std::uint64_t& turn)
    {
        std::lock_guard lock(mutex_);
        turn = ++turn_;
        return {std::exchange(pool_, std::move(pool)), std::exchange(timer_, std::nullopt)};
    }

    // Notes the timer of turn `turn` while that pool still waits.
    void note_timer(std::uint64_t turn, async::timer_manager::timer_id timer)
    {
        std::lock_guard lock(mutex_);
        if (turn_ == turn) {
            timer_ = timer;
        }
    }

    // The pool of turn `turn` when it still waits, taken out.
    std::shared_ptr<batch_buffer_pool> take_if_turn(std::uint64_t turn)
    {
        std::lock_guard lock(mutex_);
        if (turn_ != turn) {
            return nullptr;
        }
        ++turn_;
        timer_ = std::nullopt;
        return std::exchange(pool_, nullptr);
    }

private:
    base::fork_safe_mutex mutex_;
    std::shared_ptr<batch_buffer_pool> pool_;
    std::optional<async::timer_manager::timer_id> timer_;
    std::uint64_t turn_ = 0;
};

waiting_pool& waiting()
{
    static auto* const pool = new waiting_pool;
    return *pool;
}

} // namespace

std::shared_ptr<batch_buffer_pool> batch_buffer_pool::for_new_loop()
{
    auto left = waiting().take_waiting();
    if (left.timer) {
        async::timer_manager::cancel(*left.timer);
    }
    if (left.pool) {
        return std::move(left.pool);
    }
    return std::make_shared<batch_buffer_pool>();
}

void batch_buffer_pool::leave_for_next_loop(std::shared_ptr<batch_buffer_pool> pool, std::int64_t rest) noexcept
{
    if (!pool) {
        return;
    }
    std::uint64_t turn = 0;
    // The pool replaced, and its buffers, go after the lock is let go.
    auto replaced = waiting().wait_for_next(std::move(pool), turn);
    try {
        if (replaced.timer) {
            async::timer_manager::cancel(*replaced.timer);
        }
        const auto timer =
            async::timer_manager::schedule(rest, [turn] { static_cast<void>(waiting().take_if_turn(turn)); });
        waiting().note_timer(turn, timer);
    } catch (...) {
        // No timer: nothing would ever let the pool go, so it goes now.
        static_cast<void>(waiting().take_if_turn(turn));
    }
}

void batch_buffer_pool::release_memory::operator()(std::uint8_t* memory) const noexcept
{
    base::adapter_free(memory, allocated_bytes(bytes), buffer_alignment);
}

std::shared_ptr<std::uint8_t> batch_buffer_pool::take(std::uint64_t bytes,
                                                      const std::shared_ptr<batch_buffer_pool>& self)
{
    owned_memory buffer = self->reuse(bytes);
    if (!buffer) {
        buffer =
            owned_memory(static_cast<std::uint8_t*>(base::adapter_allocate(allocated_bytes(bytes), buffer_alignment)),
                         release_memory{bytes});
        if (!buffer) {
            throw std::bad_alloc();
        }
    }
    std::weak_ptr<batch_buffer_pool> pool = self;
    // The deleter owns the memory from here on, also when the shared
    // pointer's own record cannot be made (it is then called at once).
    return std::shared_ptr<std::uint8_t>(buffer.release(), [pool = std::move(pool), bytes](std::uint8_t* memory) {
        owned_memory owned(memory, release_memory{bytes});
        if (const auto alive = pool.lock()) {
            alive->give_back(std::move(owned));
        }
    });
}

std::size_t batch_buffer_pool::kept() const
{
    std::lock_guard lock(mutex_);
    return free_.size();
}

batch_buffer_pool::owned_memory batch_buffer_pool::reuse(std::uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    // The buffer let go last is the likeliest still in the caches.
    const auto kept = std::find_if(free_.rbegin(), free_.rend(),
                                   [bytes](const owned_memory& b) { return b.get_deleter().bytes == bytes; });
    if (kept == free_.rend()) {
        return {};
    }
    owned_memory buffer = std::move(*kept);
    free_.erase(std::next(kept).base());
    return buffer;
}

void batch_buffer_pool::give_back(owned_memory memory)
{
    // Freed after the lock is let go, when the list is full.
    owned_memory dropped;
    std::lock_guard lock(mutex_);
    if (free_.size() < kept_buffers) {
        free_.push_back(std::move(memory));
    } else {
        dropped = std::move(memory);
    }
}

} // namespace bifrost
