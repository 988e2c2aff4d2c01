#include "morvenic_core/kept_scratch.hpp"

#include "icm/kept_byte_vectors.hpp"

namespace morvenic_core::impl {

namespace {

icm::kept_byte_vectors& pool()
{
    // Never destroyed: a computation may still end while the process's
    // statics are torn down at exit.
    static icm::kept_byte_vectors* const the_pool = new icm::kept_byte_vectors({
        .least_room = std::size_t{64} << 10,
        // A column of a few million values lists and counts within this.
        .bytes_bound = std::size_t{64} << 20,
        .count_bound = 8,
        .room = [](const icm::vector<std::uint8_t>& buffer) noexcept { return buffer.size(); },
        // Scratch is dropped when its computation ends: slack costs nothing
        // for long, but a buffer far too large would keep others waiting.
        .fits = [](std::size_t room, std::size_t bytes) noexcept { return room >= bytes && room / 4 <= bytes; },
    });
    return *the_pool;
}

// Made while the library loads, so that its lock is older than every fork
// handler made later and is taken after theirs before a fork.
[[maybe_unused]] auto* const pool_made_at_load = &pool();

} // namespace

icm::vector<std::uint8_t> take_scratch_bytes(std::size_t bytes)
{
    if (auto kept = pool().take(bytes)) {
        return std::move(*kept);
    }
    icm::vector<std::uint8_t> buffer;
    buffer.resize(bytes, boost::container::default_init);
    return buffer;
}

void give_back_scratch_bytes(icm::vector<std::uint8_t>&& bytes) noexcept
{
    pool().give_back(std::move(bytes));
}

std::size_t kept_scratch_bytes()
{
    return pool().bytes();
}

} // namespace morvenic_core::impl
