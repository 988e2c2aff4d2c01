#include "query_engine/results/result_blocks.hpp"

#include <utility>

#include "icm/kept_byte_vectors.hpp"

namespace query_engine {

namespace {

icm::kept_byte_vectors& pool()
{
    // Never destroyed: a worker may still hand a block back while the
    // process's statics are torn down at exit.
    static icm::kept_byte_vectors* const the_pool = new icm::kept_byte_vectors({
        // A result column of a few thousand rows is not worth holding memory
        // for, and it takes no kept block either: it would hold a large block
        // for a few values while its result lives.
        .least_room = std::size_t{256} << 10,
        // A few columns of a million eight-byte values.
        .bytes_bound = std::size_t{64} << 20,
        .count_bound = 8,
        .room = [](const result_block& block) noexcept { return block.size(); },
        // Not more than four times as large, so that a column leaves the much
        // larger blocks to the columns that need them.
        .fits = [](std::size_t room, std::size_t bytes) noexcept { return room >= bytes && room / 4 <= bytes; },
    });
    return *the_pool;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const pool_made_at_load = &pool();

} // namespace

result_block take_result_block(std::size_t bytes)
{
    if (auto kept = pool().take(bytes)) {
        return std::move(*kept);
    }
    result_block block;
    block.resize(bytes, boost::container::default_init);
    return block;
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
