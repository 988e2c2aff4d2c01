#include "query_engine/result_blocks.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fork_safe_mutex.hpp"

namespace query_engine {

namespace {

// Below this the allocator's own reuse serves as well; a result column of
// a few thousand rows is not worth holding memory for.
constexpr std::size_t smallest_kept_block = std::size_t{256} << 10;
// What the kept blocks may hold in all while no query uses them: a few
// columns of a million eight-byte values.
constexpr std::size_t kept_bytes_bound = std::size_t{64} << 20;
constexpr std::size_t kept_blocks_bound = 8;

// The blocks handed back. A block is taken out under the lock and handed
// to one caller, so that no two holders ever share one.
class kept_blocks {
public:
    kept_blocks() { blocks_.reserve(kept_blocks_bound); }

    result_block take(std::size_t bytes)
    {
        // A column too small for a block to be kept takes none either: it
        // would hold a large block for a few values while its result lives.
        if (bytes >= smallest_kept_block) {
            std::lock_guard lock(mutex_);
            // The smallest block that is large enough and not more than
            // four times so, so that a column leaves the much larger blocks
            // to the columns that need them.
            auto best = blocks_.end();
            for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
                const bool fits = it->size() >= bytes && it->size() / 4 <= bytes;
                if (fits && (best == blocks_.end() || it->size() < best->size())) {
                    best = it;
                }
            }
            if (best != blocks_.end()) {
                result_block block = std::move(*best);
                blocks_.erase(best);
                bytes_ -= block.size();
                return block;
            }
        }
        result_block block;
        block.resize(bytes, boost::container::default_init);
        return block;
    }

    void give_back(result_block&& block) noexcept
    {
        // A block that is not kept is freed after the lock, when `dropped`
        // goes.
        result_block dropped = std::move(block);
        const std::size_t size = dropped.size();
        if (size < smallest_kept_block || size > kept_bytes_bound) {
            return;
        }
        std::lock_guard lock(mutex_);
        if (blocks_.size() >= kept_blocks_bound || bytes_ + size > kept_bytes_bound) {
            return;
        }
        // Room for every kept block was made up front: no allocation here.
        blocks_.push_back(std::move(dropped));
        bytes_ += size;
    }

    std::size_t bytes() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    // A fork may catch a query's worker handing a block back.
    mutable base::fork_safe_mutex mutex_;
    std::vector<result_block> blocks_;
    std::size_t bytes_ = 0;
};

kept_blocks& pool()
{
    // Never destroyed: a worker may still hand a block back while the
    // process's statics are torn down at exit.
    static kept_blocks* const the_pool = new kept_blocks();
    return *the_pool;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const pool_made_at_load = &pool();

} // namespace

result_block take_result_block(std::size_t bytes)
{
    return pool().take(bytes);
}

void give_back_result_block(result_block&& block) noexcept
{
    pool().give_back(std::move(block));
}

std::size_t kept_result_block_bytes()
{
    return pool().bytes();
}

} // namespace query_engine
