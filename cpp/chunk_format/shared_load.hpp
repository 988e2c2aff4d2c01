#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <variant>

#include "async/promise.hpp"
#include "chunk_format/waiter_table.hpp"

namespace chunk_format::impl {

// One load that every concurrent request joins: the first request starts
// it, later ones add a waiter and forward their priority; its result is
// final. A failed load ends its waiters with its error and is not kept: the
// next request starts a new one. When the last waiter of a load in flight
// goes, the load is cancelled and the next request starts a new one. Held by
// shared pointer (the load's completion refers to it weakly).
class shared_load : public std::enable_shared_from_this<shared_load> {
public:
    using value = std::shared_ptr<const void>;
    using starter = std::function<async::promise<value>(std::int32_t priority)>;

    // A waiter registered for the load in flight.
    struct registration {
        std::shared_ptr<waiter_state> state;
        int slot = 0;
    };

    // A ready promise when the load has ended with a value, else a new
    // waiter; `start` runs (outside the lock) when no load is in flight
    // (none began, or the last one failed or was abandoned).
    std::variant<async::promise<void>, registration> join(std::int32_t priority, const starter& start);
    void release(int slot, const waiter_state* state);
    void raise_priority(std::int32_t priority);
    // The loaded value; rethrows the error of the last load while no new
    // one runs; null before a load ends.
    value result() const;
    // The loaded value once the load has ended with one; null while it has
    // not, and after a failed load. Never throws.
    value loaded_value() const;
    // Cancels a load in flight (the owner is going away).
    void abandon();

private:
    enum class phase : std::uint8_t { idle, loading, loaded, failed };
    void launch(std::int32_t priority, std::uint64_t generation, const starter& start);
    void finish(std::uint64_t generation, async::result<value>&& outcome);

    mutable chunk_lock lock_;
    waiter_table waiters_;
    std::shared_ptr<async::promise<value>> in_flight_;
    std::uint64_t generation_ = 0;
    phase phase_ = phase::idle;
    value value_;
    std::exception_ptr error_;
};

// The promise of a waiter of an owner's shared load, through the owner's
// handle (`Chunk::release_waiter(int, ...)`).
template <typename Chunk>
async::promise<void> join_load(shared_load& load, std::int32_t priority, const shared_load::starter& start,
                               std::shared_ptr<Chunk> owner)
{
    auto joined = load.join(priority, start);
    if (auto* ready = std::get_if<async::promise<void>>(&joined)) {
        return std::move(*ready);
    }
    auto& r = std::get<shared_load::registration>(joined);
    return make_chunk_promise(std::move(r.state), std::move(owner), r.slot);
}

} // namespace chunk_format::impl
