#include "chunk_format/chunk_buffers.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "base/fork_safe_mutex.hpp"

namespace chunk_format {

namespace {

// Below this the allocator's own reuse serves as well.
constexpr std::size_t smallest_kept_buffer = std::size_t{256} << 10;
// What the kept buffers may hold in all while no chunk uses them.
constexpr std::size_t kept_bytes_bound = std::size_t{32} << 20;
constexpr std::size_t kept_buffers_bound = 8;

// The buffers handed back. A buffer is taken out under the lock and handed
// to one caller, so that no two holders ever share one.
class kept_buffers {
public:
    kept_buffers() { buffers_.reserve(kept_buffers_bound); }

    byte_vector take(std::size_t bytes)
    {
        if (bytes >= smallest_kept_buffer) {
            std::lock_guard lock(mutex_);
            // The smallest room that is large enough and not a quarter
            // more: a kept chunk holds its buffer for as long as it is
            // read, and so its slack.
            auto best = buffers_.end();
            for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
                const std::size_t room = it->capacity();
                const bool fits = room >= bytes && room - bytes <= bytes / 4;
                if (fits && (best == buffers_.end() || room < best->capacity())) {
                    best = it;
                }
            }
            if (best != buffers_.end()) {
                byte_vector buffer = std::move(*best);
                buffers_.erase(best);
                bytes_ -= buffer.capacity();
                buffer.clear();
                return buffer;
            }
        }
        byte_vector buffer;
        buffer.reserve(bytes);
        return buffer;
    }

    void give_back(byte_vector&& buffer) noexcept
    {
        // A buffer that is not kept is freed after the lock, when `dropped`
        // goes.
        byte_vector dropped = std::move(buffer);
        const std::size_t room = dropped.capacity();
        if (room < smallest_kept_buffer || room > kept_bytes_bound) {
            return;
        }
        std::lock_guard lock(mutex_);
        if (buffers_.size() >= kept_buffers_bound || bytes_ + room > kept_bytes_bound) {
            return;
        }
        // Room for every kept buffer was made up front: no allocation here.
        buffers_.push_back(std::move(dropped));
        bytes_ += room;
    }

    std::size_t bytes() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    // A fork may catch a writer handing a buffer back.
    mutable base::fork_safe_mutex mutex_;
    std::vector<byte_vector> buffers_;
    std::size_t bytes_ = 0;
};

kept_buffers& pool()
{
    // Never destroyed: a reader may still let a chunk go while the
    // process's statics are torn down at exit.
    static kept_buffers* const the_pool = new kept_buffers();
    return *the_pool;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const pool_made_at_load = &pool();

} // namespace

byte_vector take_chunk_buffer(std::size_t bytes)
{
    return pool().take(bytes);
}

void give_back_chunk_buffer(byte_vector&& buffer) noexcept
{
    pool().give_back(std::move(buffer));
}

std::size_t kept_chunk_buffer_bytes()
{
    return pool().bytes();
}

} // namespace chunk_format
