/*
 * Turns requests for samples into one range read per piece and shares the outcome among the
 * waiters. request joins or creates an entry in pending_ and the creator starts the read; finish
 * stores the bytes in the chunk data, removes the entry and completes its waiters. release_waiter
 * and cancel_all take entries out before cancelling their reads. lock_ guards pending_, while
 * reads are started, cancelled and reprioritised outside it.
 */
#include "chunk_format/piece_requests.hpp"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "chunk_format/exception.hpp"
#include "chunk_format/partial_chunk.hpp"

namespace chunk_format::impl {

async::promise<void> piece_requests::request(const std::shared_ptr<piece_requests>& self,
                                             std::shared_ptr<const partial_chunk_data> data, std::uint64_t i,
                                             const chunk_location& location,
                                             std::shared_ptr<std::atomic<std::uint64_t>> loaded_bytes,
                                             std::int32_t priority)
{
    const auto [first, end] = data->piece_of(i);
    // The empty buffer stored here lets a later sample_bytes find the piece instead of throwing
    // that it was not fetched.
    if (data->offsets()[first] == data->offsets()[end]) {
        // Samples without bytes need no read.
        data->store_piece(first, base::read_buffer());
        return async::make_fulfilled_void();
    }
    auto state = std::make_shared<waiter_state>();
    std::shared_ptr<range_request> request;
    std::shared_ptr<async::promise<base::read_buffer>> running;
    bool starts = false;
    int slot = 0;
    {
        std::lock_guard guard(self->lock_);
        // finish stores the piece and erases the entry under this same lock, so a successful piece
        // is seen as either pending or stored. Checking outside the lock could start a second
        // read.
        if (data->has_piece(first)) {
            return async::make_fulfilled_void();
        }
        auto& entry = self->pending_[first];
        if (!entry) {
            entry = std::make_shared<range_request>();
            starts = true;
        }
        request = entry;
        slot = request->waiters.add(state);
        // Null while the caller that created the entry has not yet published its read.
        running = request->read;
    }
    if (starts) {
        auto read = std::make_shared<async::promise<base::read_buffer>>(
            read_chunk_range(location, data->offsets()[first], data->offsets()[end], priority));
        // Weak, so that a running read keeps neither the chunk nor the entry alive.
        std::weak_ptr<piece_requests> weak = self;
        std::weak_ptr<range_request> weak_request = request;
        read->then(
            [weak, weak_request, data, loaded_bytes = std::move(loaded_bytes),
             first = first](async::result<base::read_buffer>&& outcome) {
                auto requests = weak.lock();
                auto pending = weak_request.lock();
                if (requests && pending) {
                    requests->finish(*data, first, pending, loaded_bytes, std::move(outcome));
                }
            },
            async::continuation_target::any_thread());
        // The lock was free while the read started, so the entry may have changed. If it was
        // abandoned, release_waiter had no read to cancel and it is cancelled here. If finish has
        // already removed it, there is nothing to publish.
        bool stale = false;
        {
            std::lock_guard guard(self->lock_);
            const auto found = self->pending_.find(first);
            stale = request->abandoned;
            if (!stale && found != self->pending_.end() && found->second == request) {
                request->read = read;
            }
        }
        if (stale) {
            read->cancel();
        }
    } else if (running) {
        running->set_priority(priority);
    }
    // The piece's first sample and the slot together let release_waiter find this waiter again.
    return make_chunk_promise(std::move(state), self, range_key{first, slot});
}

// Runs when the read ends, whatever the outcome. A short read counts as an error, while extra
// bytes are accepted.
void piece_requests::finish(const partial_chunk_data& data, std::uint32_t first,
                            const std::shared_ptr<range_request>& request,
                            const std::shared_ptr<std::atomic<std::uint64_t>>& loaded_bytes,
                            async::result<base::read_buffer>&& outcome)
{
    const auto [piece_first, piece_end] = data.piece_of(first);
    const std::uint64_t expected = std::uint64_t(data.offsets()[piece_end]) - data.offsets()[piece_first];
    std::variant<base::read_buffer, std::exception_ptr> piece;
    std::exception_ptr error;
    if (outcome.has_value()) {
        base::read_buffer bytes = std::move(outcome.value());
        // Counted before the length check, so the bytes of a short read are included.
        if (loaded_bytes) {
            loaded_bytes->fetch_add(bytes.size(), std::memory_order_relaxed);
        }
        // A piece from offset 100 to 400 expects 300 bytes; 250 fail every waiter with
        // chunk_corrupted.
        if (bytes.size() < expected) {
            error =
                std::make_exception_ptr(chunk_corrupted("chunk piece read returned " + std::to_string(bytes.size()) +
                                                        " of " + std::to_string(expected) + " bytes"));
        } else {
            piece = std::move(bytes);
        }
    } else {
        // Neither a value nor an exception means the read was cancelled.
        error = outcome.has_exception() ? outcome.exception()
                                        : std::make_exception_ptr(chunk_format::exception("Chunk load was cancelled"));
    }
    std::vector<std::shared_ptr<waiter_state>> waiters;
    {
        std::lock_guard guard(lock_);
        const auto found = pending_.find(first);
        // The entry was dropped, or a newer request took its place, so this outcome must not touch
        // the waiters of the newer one.
        if (found == pending_.end() || found->second != request) {
            return;
        }
        // A failed read is not kept: its waiters get the error, and the
        // next request of the piece reads it again.
        if (!error) {
            data.store_piece(first, std::move(piece));
        }
        waiters = request->waiters.take_all();
        pending_.erase(found);
    }
    // Done after the lock is released, so that code reached from a completion can take lock_
    // again.
    complete_waiters(waiters, error);
}

void piece_requests::cancel_all()
{
    std::map<std::uint32_t, std::shared_ptr<range_request>> pending;
    {
        std::lock_guard guard(lock_);
        // Emptying pending_ first means that a finish set off by a cancel below finds no entry and
        // returns.
        pending.swap(pending_);
    }
    for (auto& [first, request] : pending) {
        if (request->read) {
            request->read->cancel();
        }
    }
}

void piece_requests::release_waiter(range_key key, const waiter_state* state)
{
    std::shared_ptr<async::promise<base::read_buffer>> abandoned;
    {
        std::lock_guard guard(lock_);
        const auto found = pending_.find(key.first);
        // The remove must come before the count. With two waiters, the first release leaves one
        // active and the read goes on; the second falls through and cancels it.
        if (found == pending_.end() || !found->second->waiters.remove(key.second, state) ||
            found->second->waiters.active() != 0) {
            return;
        }
        found->second->abandoned = true;
        abandoned = std::move(found->second->read);
        pending_.erase(found);
    }
    if (abandoned) {
        abandoned->cancel();
    }
}

// Applies to the whole shared read, whichever waiter asks; a piece with no published read is left
// as it is.
void piece_requests::raise_priority(range_key key, std::int32_t priority)
{
    std::shared_ptr<async::promise<base::read_buffer>> running;
    {
        std::lock_guard guard(lock_);
        const auto found = pending_.find(key.first);
        if (found != pending_.end()) {
            running = found->second->read;
        }
    }
    if (running) {
        running->set_priority(priority);
    }
}

} // namespace chunk_format::impl
