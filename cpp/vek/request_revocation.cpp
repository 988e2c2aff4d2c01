/*
 * Registers the sample, tile and range requests of a tensor, hands each answer to its caller at
 * most once, and lets a request be revoked or moved in priority while it waits. A request first
 * enters the registry under a key of two numbers and a token, then asks for its data, and last
 * moves what it holds into its entry. An answer can come before that last step, even on the same
 * thread, so flags in the entry record how far it got. Answers find the entry again by its key,
 * and a missing or revoked entry means the callback is not called.
 */
#include "vek/request_revocation.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vek/chunk_cache.hpp"
#include "vek/chunk_owner.hpp"
#include "vek/errors.hpp"

namespace vek {

namespace {

std::exception_ptr released_dataset()
{
    return std::make_exception_ptr(invalid_operation("The dataset of this tensor has been released."));
}

// The answer of a sample request, given to its caller unless it has been
// revoked meanwhile; `whole` is the chunk it came from when read whole,
// kept in use by the registration.
void answer_sample(const std::weak_ptr<request_registry>& weak, const request_registry::key& k, base::read_buffer bytes,
                   std::vector<std::uint32_t> shape, std::exception_ptr error,
                   std::shared_ptr<const decoded_chunk> whole = nullptr)
{
    // The callbacks hold the registry weakly, so an answer that comes after the registry is gone
    // ends here without a call.
    const auto registry = weak.lock();
    if (!registry) {
        return;
    }
    tensor_reader::sample_callback done;
    {
        std::lock_guard lock(registry->mutex);
        const auto found = registry->samples.find(k);
        if (found == registry->samples.end() || found->second.revoked || found->second.answered) {
            return;
        }
        // Set under the same lock that takes `done` out, so a second answer for this key returns
        // above. The entry itself stays, since the request counts as registered until it is
        // revoked.
        found->second.answered = true;
        done = std::move(found->second.done);
        found->second.done = nullptr;
        if (!error) {
            found->second.held.whole = std::move(whole);
        }
    }
    // `whole` (when the request was revoked) goes after the lock, here.
    done(std::move(bytes), std::move(shape), error);
}

} // namespace

// The functions below use `requests_` without a null check, so it has to be set from construction
// on.
tensor_reader::tensor_reader() : requests_(std::make_shared<request_registry>()) {}

// Counts up from 0, so the first token is 1 and 0 stays free to mean that no token was given. A
// callback can run before `request_sample_data` returns its token; one reserved here is known by
// then. Revoking it before the request is registered finds no entry and has no effect.
tensor_reader::request_token tensor_reader::reserve_request_token() const
{
    std::lock_guard lock(requests_->mutex);
    return ++requests_->next;
}

// Answered requests count until they are revoked. A sample request revoked while starting counts
// until `started` erases it.
std::size_t tensor_reader::registered_requests() const
{
    std::lock_guard lock(requests_->mutex);
    return requests_->samples.size() + requests_->ranges.size();
}

// Registers the entry, makes the chunk request, then calls `started` to hand over what the request
// holds. Every return path calls `started`, because a revoke only marks an entry that is still
// starting and leaves the erasing to it. A request that fails is answered with its error and stays
// registered until revoked.
tensor_reader::request_token tensor_reader::request_sample_data(std::int64_t row, std::int64_t tile,
                                                                storage::fetch_options options, sample_callback done,
                                                                request_token token) const
{
    const auto& registry = requests_;
    request_registry::key k;
    {
        std::lock_guard lock(registry->mutex);
        k = {row, tile, token != 0 ? token : ++registry->next};
        // `emplace` leaves an existing entry untouched, so a token must not be used again for the
        // same row and tile while the first request is registered.
        registry->samples.emplace(k, request_registry::sample_entry{std::move(done), {}});
    }
    const std::weak_ptr<request_registry> weak = registry;
    auto answer = [weak, k](base::read_buffer bytes, std::vector<std::uint32_t> shape, std::exception_ptr error) {
        answer_sample(weak, k, std::move(bytes), std::move(shape), error);
    };
    // Filled without the lock and out of reach of a revoke until `started` moves it into the
    // entry. This way a sample's reference cannot be given back before the chunk request has taken
    // it.
    request_registry::hold held;
    const auto started = [&] {
        // The chunk request is made: a revoke that came meanwhile takes
        // effect now.
        request_registry::hold dropped;
        // Locked after `dropped` is declared: locals are destroyed in reverse order, so the mutex
        // is free again when the dropped hold gives back its reference or withdraws its request.
        std::lock_guard lock(registry->mutex);
        const auto found = registry->samples.find(k);
        if (found == registry->samples.end()) {
            return;
        }
        if (found->second.revoked) {
            dropped = std::move(held);
            registry->samples.erase(found);
            return;
        }
        found->second.starting = false;
        // An answered request no longer waits for a read, so its withdrawal and path stay in the
        // local `held` and go when the function returns.
        if (!found->second.answered) {
            found->second.held.withdrawal = std::move(held.withdrawal);
            found->second.held.whole_path = std::move(held.whole_path);
        }
        // Stored even when the answer has already come, because the sample's reference must last
        // until the revoke. The test is on `partial`, as `reference` wraps a null pointer and
        // would test false.
        if (held.partial) {
            found->second.held.partial = std::move(held.partial);
            found->second.held.local = held.local;
            found->second.held.reference = std::move(held.reference);
        }
    };

    const bool tiled = tiles_.contains(static_cast<std::int32_t>(row));
    if (tiled || tile != 0) {
        // A tile is read whole from a chunk of its own.
        const auto waiting = request_tile_waiting(row, tile, std::move(answer), held.whole_path);
        if (const auto owner = owner_.lock()) {
            held.withdrawal = owner->chunks().withdrawal(held.whole_path, waiting);
        }
        started();
        return std::get<2>(k);
    }
    // Rows run from 0 to length - 1: with a length of 10, row 9 passes and row 10 is answered with
    // the error at once, on the caller's thread.
    if (row < 0 || row >= meta_.length) {
        answer({}, {}, std::make_exception_ptr(dataset_corrupted(corruption::partial_chunk_encoder)));
        started();
        return std::get<2>(k);
    }
    if (auto damaged = unindexed(row, row + 1)) {
        answer({}, {}, damaged);
        started();
        return std::get<2>(k);
    }
    const auto owner = owner_.lock();
    if (!owner) {
        answer({}, {}, released_dataset());
        started();
        return std::get<2>(k);
    }
    const auto location = chunk_id_encoder_lookup(chunk_index_, row, 0);
    std::string path;
    try {
        path = chunk_file(location.chunk_name);
    } catch (...) {
        answer({}, {}, std::current_exception());
        started();
        return std::get<2>(k);
    }
    // This read is tracked under the key of the linked object, so `whole_path` stays empty and
    // `set_sample_request_priority` reaches the read through the row instead.
    if (meta_.is_link) {
        const auto waiting = request_linked(owner, row, path, location, std::move(answer));
        held.withdrawal = owner->chunks().linked_withdrawal(linked_object_key(path, location), waiting);
        started();
        return std::get<2>(k);
    }
    const auto local = static_cast<std::int32_t>(location.local_index);
    if (!loading_for(meta_, location.samples, false).whole) {
        auto chunk = owner->chunks().sample_chunk_at(owner->reader(), path, location.samples);
        held.partial = chunk;
        held.local = local;
        // The reference is taken by the request below and given back when
        // the registration's hold goes.
        held.reference = std::shared_ptr<void>(nullptr, [chunk, local](void*) { chunk->release(local); });
        // The final `true` stops the chunk from giving the reference back after the answer; the
        // deleter of `held.reference` does that. The callback runs inside this call when the
        // sample's range was fetched before.
        chunk->request(local, storage::fetch_options{options.priority, storage::fetch_options::copy_policy},
                       std::move(answer), true);
        started();
        return std::get<2>(k);
    }
    const chunk_properties properties{location.samples, meta_.dtype, meta_.sample_compression, meta_.chunk_compression};
    auto& chunks = owner->chunks();
    const auto waiting =
        chunks.request(owner->reader(), path, properties,
                       [weak, k, local](std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr error) {
                           if (error) {
                               answer_sample(weak, k, {}, {}, error);
                               return;
                           }
                           base::read_buffer bytes;
                           std::vector<std::uint32_t> shape;
                           // What is thrown while the sample is taken out of the chunk becomes the
                           // error of the answer, so the request does not stay unanswered.
                           try {
                               bytes = chunk->sample_span(local);
                               const auto extents = chunk->sample_shape(local);
                               shape.assign(extents.begin(), extents.end());
                           } catch (...) {
                               answer_sample(weak, k, {}, {}, std::current_exception());
                               return;
                           }
                           answer_sample(weak, k, std::move(bytes), std::move(shape), nullptr, std::move(chunk));
                       });
    held.withdrawal = chunks.withdrawal(path, waiting);
    held.whole_path = path;
    started();
    return std::get<2>(k);
}

// Erases the entry, or only marks it while its chunk request is being made, so that `started` can
// find the mark and drop the hold. Requests that are unknown or already revoked are ignored.
void tensor_reader::revoke_sample_request(std::int64_t row, std::int64_t tile, request_token token) const
{
    request_registry::sample_entry dropped;
    {
        std::lock_guard lock(requests_->mutex);
        auto& samples = requests_->samples;
        auto found = request_registry::find(samples, row, tile, token);
        // New and reserved tokens come from one counter, so map order is age order. With tokens 3
        // (revoked) and 7 on row 5, tile 0, `find` gives 3 and the loop steps on to 7.
        if (token == 0) {
            // The oldest one not revoked already.
            while (found != samples.end() && std::get<0>(found->first) == row && std::get<1>(found->first) == tile &&
                   found->second.revoked) {
                ++found;
            }
            // The loop may have stepped onto an entry of another row or tile, which must not be
            // revoked.
            if (found != samples.end() && (std::get<0>(found->first) != row || std::get<1>(found->first) != tile)) {
                found = samples.end();
            }
        }
        if (found == samples.end() || found->second.revoked) {
            return;
        }
        if (found->second.starting) {
            // Its chunk request is still being made; the maker drops it.
            found->second.revoked = true;
            dropped.done = std::move(found->second.done);
            found->second.done = nullptr;
        } else {
            dropped = std::move(found->second);
            samples.erase(found);
        }
    }
    // The hold and the callback go here, outside the lock: giving back the
    // last reference of a chunk cancels its reads and tells the cache.
}

// Sorts the unanswered requests of the row by what they hold, and sets the priorities once the
// lock is released. The copied `shared_ptr` keeps a chunk alive even if its request is revoked in
// between.
void tensor_reader::set_sample_request_priority(std::int64_t row, std::int32_t priority) const
{
    std::vector<std::pair<std::shared_ptr<sample_chunk>, std::int32_t>> chunks;
    std::vector<std::string> whole_reads;
    bool waits_on_row_read = false;
    {
        std::lock_guard lock(requests_->mutex);
        auto& samples = requests_->samples;
        // Tokens are not 0, so this key sorts before the first entry of tile 0 and the loop covers
        // every tile from 0 up.
        for (auto it = samples.lower_bound(request_registry::key{row, 0, 0});
             it != samples.end() && std::get<0>(it->first) == row; ++it) {
            if (it->second.answered) {
                continue;
            }
            const auto& held = it->second.held;
            if (held.partial) {
                chunks.emplace_back(held.partial, held.local);
            } else if (!held.whole_path.empty()) {
                whole_reads.push_back(held.whole_path);
            } else if (std::get<1>(it->first) == 0) {
                waits_on_row_read = true;
            }
        }
    }
    for (const auto& [chunk, local] : chunks) {
        chunk->set_priority(local, priority);
    }
    const auto owner = owner_.lock();
    for (const auto& path : whole_reads) {
        if (owner) {
            owner->chunks().set_read_priority(path, priority);
        }
    }
    // A row of a linked object, or a request still being made, waits on a
    // read the chunk cache keeps for the row; move that one.
    if (waits_on_row_read) {
        set_row_read_priority(row, priority);
    }
}

// Erases the entry even while the load is still being made; `request_range` then notices the
// missing entry and withdraws the load itself. `dropped` is declared before the lock, so a
// withdrawal it holds runs after the unlock.
void tensor_reader::revoke_range_request(std::int64_t first, std::int64_t end, request_token token) const
{
    request_registry::range_entry dropped;
    {
        std::lock_guard lock(requests_->mutex);
        const auto found = request_registry::find(requests_->ranges, first, end, token);
        if (found == requests_->ranges.end()) {
            return;
        }
        dropped = std::move(found->second);
        requests_->ranges.erase(found);
    }
}

// Registers before it loads, so that an answer given during the load call finds its entry.
tensor_reader::request_token request_range(const std::shared_ptr<const tensor_reader>& tensor, std::int64_t first,
                                           std::int64_t end, range_callback done, tensor_reader::request_token token)
{
    const auto& registry = tensor->requests();
    request_registry::key k;
    {
        std::lock_guard lock(registry->mutex);
        k = {first, end, token != 0 ? token : ++registry->next};
        registry->ranges.emplace(k, request_registry::range_entry{std::move(done), {}});
    }
    const std::weak_ptr<request_registry> weak = registry;
    auto answered = [weak, k](std::shared_ptr<const loaded_range> range, std::exception_ptr error) {
        const auto registry = weak.lock();
        if (!registry) {
            return;
        }
        range_callback answer;
        {
            std::lock_guard lock(registry->mutex);
            const auto found = registry->ranges.find(k);
            if (found == registry->ranges.end() || found->second.answered) {
                return; // revoked: the range goes with this call
            }
            found->second.answered = true;
            answer = std::move(found->second.done);
            found->second.done = nullptr;
            // Copied here and moved below: the entry keeps the loaded range in use while the
            // caller gets a pointer of its own.
            found->second.held.range = range;
        }
        answer(std::move(range), error);
    };
    auto withdraw = load_range_withdrawable(tensor, first, end, std::move(answered));
    // An entry that is gone was revoked, so the load is withdrawn now. One still waiting keeps the
    // withdrawal for a later revoke, and for one already answered it is discarded uncalled.
    if (withdraw) {
        // Kept while the load waits for its chunks; a revoke that came
        // meanwhile withdraws it here, after the lock.
        bool revoked = false;
        {
            std::lock_guard lock(registry->mutex);
            const auto found = registry->ranges.find(k);
            if (found == registry->ranges.end()) {
                revoked = true;
            } else if (!found->second.answered) {
                // A `shared_ptr` made from null with a deleter still runs the deleter when its
                // last copy goes, so dropping the entry withdraws the load.
                found->second.held.withdrawal =
                    std::shared_ptr<void>(nullptr, [withdraw = std::move(withdraw)](void*) { withdraw(); });
            }
        }
        if (revoked) {
            withdraw();
        }
    }
    return std::get<2>(k);
}

} // namespace vek
