/*
 * Recycles byte vectors through a mutex-guarded list, serving each take by a best-fit scan and
 * tracking the total room held.
 */
#include "icm/kept_byte_vectors.hpp"

#include <mutex>
#include <utility>

namespace icm {

kept_byte_vectors::kept_byte_vectors(rules r) : rules_(r)
{
    kept_.reserve(rules_.count_bound);
}

std::optional<kept_byte_vectors::byte_vector> kept_byte_vectors::take(std::size_t bytes)
{
    // Checked before the lock, so small takes never wait on it.
    if (bytes < rules_.least_room) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto best = kept_.end();
    std::size_t best_room = 0;
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        const std::size_t room = rules_.room(*it);
        // The strict comparison lets the earliest of equally roomy vectors win.
        if (rules_.fits(room, bytes) && (best == kept_.end() || room < best_room)) {
            best = it;
            best_room = room;
        }
    }
    if (best == kept_.end()) {
        return std::nullopt;
    }
    byte_vector taken = std::move(*best);
    kept_.erase(best);
    // Uses the room measured before the move, since the emptied slot can no longer tell it. It
    // must equal what `give_back` added, or the total drifts.
    bytes_ -= best_room;
    return taken;
}

void kept_byte_vectors::give_back(byte_vector&& vector) noexcept
{
    // A vector that is not kept is freed after the lock, when `dropped` goes.
    byte_vector dropped = std::move(vector);
    const std::size_t room = rules_.room(dropped);
    if (room < rules_.least_room || room > rules_.bytes_bound) {
        return;
    }
    std::lock_guard lock(mutex_);
    if (kept_.size() >= rules_.count_bound || bytes_ + room > rules_.bytes_bound) {
        return;
    }
    // Room for every kept vector was made up front: no allocation here.
    kept_.push_back(std::move(dropped));
    bytes_ += room;
}

std::size_t kept_byte_vectors::bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace icm
