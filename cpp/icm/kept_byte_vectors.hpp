#pragma once

// Byte vectors handed back by their holders and kept for later takes of
// about their size. A vector of megabytes written into fresh memory costs a
// page fault for every 4 KiB of it, often more than the writing itself; a
// kept one's pages are mapped already.
//
// A vector is its holder's alone from its take until it is handed back, and
// it is handed back only once no one can read or write it any more. Every
// call may come from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/fork_safe_mutex.hpp"
#include "icm/vector.hpp"

namespace icm {

class kept_byte_vectors {
public:
    using byte_vector = icm::vector<std::uint8_t>;

    struct rules {
        // Below this room the allocator's own reuse serves as well: such a
        // vector is never kept, and such a take never served.
        std::size_t least_room;
        // What the kept vectors may hold in all while no one uses them.
        std::size_t bytes_bound;
        std::size_t count_bound;
        // A vector's room: its capacity or its size, as its users count it.
        std::size_t (*room)(const byte_vector&) noexcept;
        // Whether a kept vector of `room` serves a take of `bytes`.
        bool (*fits)(std::size_t room, std::size_t bytes) noexcept;
    };

    explicit kept_byte_vectors(rules r);

    // The kept vector of the least room that fits `bytes`, as it was handed
    // back; none when no kept vector fits.
    std::optional<byte_vector> take(std::size_t bytes);

    // Keeps the vector (whatever it holds) for a later take, unless its room
    // is below the least or above the bound, or the kept vectors are at their
    // bound; a vector not kept is freed.
    void give_back(byte_vector&& vector) noexcept;

    // The room of the vectors kept.
    std::size_t bytes() const;

private:
    const rules rules_;
    // A fork may catch a holder handing a vector back.
    mutable base::fork_safe_mutex mutex_;
    std::vector<byte_vector> kept_;
    std::size_t bytes_ = 0;
};

} // namespace icm
