#include "chunk_format/chunk_buffers.hpp"

#include <utility>

#include "icm/kept_byte_vectors.hpp"

namespace chunk_format {

namespace {

icm::kept_byte_vectors& pool()
{
    // Never destroyed: a reader may still let a chunk go while the
    // process's statics are torn down at exit.
    static icm::kept_byte_vectors* const the_pool = new icm::kept_byte_vectors({
        .least_room = std::size_t{256} << 10,
        .bytes_bound = std::size_t{32} << 20,
        .count_bound = 8,
        .room = [](const byte_vector& buffer) noexcept { return buffer.capacity(); },
        // Not a quarter more than asked: a kept chunk holds its buffer for
        // as long as it is read, and so its slack.
        .fits = [](std::size_t room, std::size_t bytes) noexcept { return room >= bytes && room - bytes <= bytes / 4; },
    });
    return *the_pool;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const pool_made_at_load = &pool();

} // namespace

byte_vector take_chunk_buffer(std::size_t bytes)
{
    if (auto kept = pool().take(bytes)) {
        kept->clear();
        return std::move(*kept);
    }
    byte_vector buffer;
    buffer.reserve(bytes);
    return buffer;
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
