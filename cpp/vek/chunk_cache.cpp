/*
 * Keeps decoded chunks, chunks read by samples and linked objects in one map, under one mutex and
 * one byte budget. A request is answered from the map, joins the waiters of a read under way, or
 * adds an entry and starts the read with the lock released. When the read ends, its id is matched
 * against the entry, the result is stored and counted, and the waiters are called after unlocking.
 * Releases, withdrawals and growth come back later through shared or weak pointers to the same
 * state, and a release or growth may lead to idle entries being dropped.
 */
#include "vek/chunk_cache.hpp"

#include <algorithm>

#include "async/continuation_target.hpp"
#include "vek/errors.hpp"

namespace vek {

namespace {

// Kept apart from the whole chunk of the same path.
std::string partial_key(const std::string& path)
{
    // The counted constructor keeps the zero byte; a string literal holding just that byte would
    // be read as empty and leave the path unchanged.
    return std::string(1, '\0') + path;
}

std::string linked_key(const std::string& key)
{
    return std::string(1, '\1') + key;
}

} // namespace

chunk_cache::chunk_cache(std::uint64_t budget) : guarded_(std::make_shared<guarded>())
{
    guarded_->data.budget = budget;
}

// An entry still being read has no chunk, partial or linked object, so it falls through to false
// and is not dropped. A linked object has no holder count: once held, it counts as idle.
bool chunk_cache::idle(const entry& e) noexcept
{
    if (e.chunk) {
        return e.references == 0;
    }
    if (e.partial) {
        return e.partial->idle();
    }
    return e.has_linked;
}

void chunk_cache::enforce(state& s, const std::string& keep)
{
    if (s.budget == 0) {
        // Without a budget nothing is kept once idle.
        std::vector<std::string> dropped;
        for (const auto& [key, e] : s.entries) {
            if (key != keep && (e.chunk || e.partial || e.has_linked) && idle(e)) {
                dropped.push_back(key);
            }
        }
        for (const auto& key : dropped) {
            s.used -= s.entries.at(key).bytes;
            s.entries.erase(key);
        }
        return;
    }
    if (s.used < s.budget) {
        return;
    }
    // Pointers to the keys stay valid because nothing is erased until the loop over the candidates
    // is done. Entries without bytes are left out, since dropping them would not lower the total.
    std::vector<std::pair<std::uint64_t, const std::string*>> candidates;
    for (const auto& [key, e] : s.entries) {
        if (key != keep && e.bytes != 0 && idle(e)) {
            candidates.emplace_back(e.released, &key);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::string> dropped;
    // Oldest release first. With a budget of 100, 120 bytes used and four idle chunks of 30, the
    // total goes 120, 90, 60, 30 and stops there, below 50, so the fourth chunk stays.
    for (const auto& [released, key] : candidates) {
        if (s.used < s.budget / 2) {
            break;
        }
        s.used -= s.entries.at(*key).bytes;
        dropped.push_back(*key);
    }
    for (const auto& key : dropped) {
        s.entries.erase(key);
    }
}

// Wraps the chunk in a pointer whose last copy runs ~holder, which locks the mutex. Such a pointer
// must therefore not be let go while the lock is held, or the thread would block on itself. The
// path must already have an entry, as at() throws otherwise. The entry keeps the plain chunk, not
// this pointer, or its count could never reach zero.
std::shared_ptr<const decoded_chunk> chunk_cache::held(const std::shared_ptr<guarded>& shared, const std::string& path,
                                                       const std::shared_ptr<const decoded_chunk>& chunk)
{
    // With the lock held: the reference is counted now, given back when the
    // last copy of the pointer goes.
    ++shared->data.entries.at(path).references;
    struct holder {
        std::shared_ptr<guarded> cache;
        std::string path;
        std::shared_ptr<const decoded_chunk> chunk;
        ~holder()
        {
            std::lock_guard lock(cache->mutex);
            auto& s = cache->data;
            // The holder still owns its chunk here, so the address compared below cannot have been
            // reused by a newer one.
            const auto found = s.entries.find(path);
            // A chunk dropped and read again is another chunk.
            if (found == s.entries.end() || found->second.chunk != chunk) {
                return;
            }
            if (--found->second.references == 0) {
                found->second.released = ++s.clock;
                enforce(s, {});
            }
        }
    };
    // Made in place: a moved-from temporary would run the release.
    auto keep = std::shared_ptr<holder>(new holder{shared, path, chunk});
    return std::shared_ptr<const decoded_chunk>(keep, chunk.get());
}

chunk_cache::waiter_token chunk_cache::request(const std::shared_ptr<storage::reader>& reader, const std::string& path,
                                               const chunk_properties& properties, callback done, std::int32_t priority)
{
    auto shared = guarded_;
    auto fetching = std::make_shared<fetch_priority>(priority);
    waiter_token token = 0;
    std::uint64_t read_id = 0;
    {
        std::unique_lock lock(shared->mutex);
        auto& s = shared->data;
        auto found = s.entries.find(path);
        if (found != s.entries.end()) {
            if (found->second.chunk) {
                // Counted under the lock, so that no other thread can drop the chunk first. The
                // callback then runs unlocked, since it may use the cache again or let the pointer
                // go, and both take the mutex.
                auto chunk = held(shared, path, found->second.chunk);
                lock.unlock();
                done(std::move(chunk), nullptr);
                return 0;
            }
            token = ++s.tokens;
            found->second.waiters.emplace_back(token, std::move(done));
            if (found->second.fetching) {
                found->second.fetching->raise(priority);
            }
            return token;
        }
        auto& made = s.entries[path];
        // Tokens and read ids come from one counter, raised before use, which leaves 0 free to
        // mean none. On a new cache the first request gets token 1 and read 2, and a request that
        // joins it gets token 3.
        token = ++s.tokens;
        read_id = ++s.tokens;
        made.waiters.emplace_back(token, std::move(done));
        made.fetching = fetching;
        made.read = read_id;
    }
    // The read is known to its priority only once started; a request that
    // joined meanwhile raised the priority, which `track` then gives it.
    auto read = std::make_shared<async::promise<base::read_buffer>>(
        reader->get(path, storage::whole_object, {priority, storage::fetch_options::copy_policy}));
    // Decoding happens before finish takes the lock, so a large chunk does not block other users
    // of the cache. The continuation captures the shared state, not the chunk_cache object, which
    // may be gone by then.
    read->then(
        [shared, path, properties, read_id](async::result<base::read_buffer>&& r) {
            std::shared_ptr<const decoded_chunk> chunk;
            std::exception_ptr error;
            if (r.has_value()) {
                try {
                    chunk = std::make_shared<const decoded_chunk>(decode_whole_chunk(std::move(r.value()), properties));
                } catch (...) {
                    // Caught here so that the waiters are still answered, with the exception that
                    // decoding threw; a failed read gives them chunk_load_failed in place of its
                    // own error.
                    error = std::current_exception();
                }
            } else {
                error = std::make_exception_ptr(dataset_corrupted(corruption::chunk_load_failed));
            }
            finish(shared, path, read_id, std::move(chunk), error);
        },
        async::continuation_target::any_thread());
    // The read may have ended, or been withdrawn by another thread, before this call, so
    // fetch_priority has to accept track after finished or cancel.
    fetching->track(std::move(read), priority);
    return token;
}

void chunk_cache::set_read_priority(const std::string& path, std::int32_t priority)
{
    std::lock_guard lock(guarded_->mutex);
    const auto found = guarded_->data.entries.find(path);
    if (found != guarded_->data.entries.end() && !found->second.chunk && found->second.fetching) {
        found->second.fetching->set(priority);
    }
}

void chunk_cache::withdraw(const std::string& path, waiter_token token)
{
    withdraw_from(guarded_, path, token, false);
}

namespace {

// The waiter of `token` taken out of `waiters`, or an empty callback.
template <typename Callback>
Callback take_waiter(std::vector<std::pair<std::uint64_t, Callback>>& waiters, std::uint64_t token)
{
    const auto waiter =
        std::find_if(waiters.begin(), waiters.end(), [token](const auto& w) { return w.first == token; });
    if (waiter == waiters.end()) {
        return nullptr;
    }
    auto taken = std::move(waiter->second);
    waiters.erase(waiter);
    return taken;
}

} // namespace

void chunk_cache::withdraw_from(const std::shared_ptr<guarded>& shared, const std::string& id, waiter_token token,
                                bool linked)
{
    if (token == 0) {
        return;
    }
    callback dropped;
    linked_callback dropped_linked;
    std::shared_ptr<fetch_priority> cancelled;
    {
        std::lock_guard lock(shared->mutex);
        auto& s = shared->data;
        const auto found = s.entries.find(id);
        if (found == s.entries.end() || (linked ? found->second.has_linked : found->second.chunk != nullptr)) {
            return; // answered already
        }
        auto& e = found->second;
        bool left;
        if (linked) {
            dropped_linked = take_waiter(e.linked_waiters, token);
            if (!dropped_linked) {
                return;
            }
            left = !e.linked_waiters.empty();
        } else {
            dropped = take_waiter(e.waiters, token);
            if (!dropped) {
                return;
            }
            left = !e.waiters.empty();
        }
        if (!left) {
            // Nothing is held while it is read: the entry goes with the
            // read, and a late answer finds no entry of its read.
            cancelled = std::move(e.fetching);
            s.entries.erase(found);
        }
    }
    // Outside the lock: cancelling destroys the read's continuation, and the
    // callbacks may hold what a caller gave them.
    if (cancelled) {
        cancelled->cancel();
    }
}

// Builds a guard from a shared_ptr that holds null: its deleter still runs when the last copy
// goes. The pointer compares equal to null even while it is armed, so testing it does not tell
// whether a withdrawal is pending. The weak pointer lets the cache's state go first, and the
// deleter then does nothing.
std::shared_ptr<void> chunk_cache::withdrawal_of(const std::shared_ptr<guarded>& shared, std::string id,
                                                 waiter_token token, bool linked)
{
    if (token == 0) {
        return nullptr;
    }
    const std::weak_ptr<guarded> weak = shared;
    return std::shared_ptr<void>(nullptr, [weak, id = std::move(id), token, linked](void*) {
        if (const auto kept = weak.lock()) {
            withdraw_from(kept, id, token, linked);
        }
    });
}

std::shared_ptr<void> chunk_cache::withdrawal(const std::string& path, waiter_token token) const
{
    return withdrawal_of(guarded_, path, token, false);
}

std::shared_ptr<void> chunk_cache::linked_withdrawal(const std::string& key, waiter_token token) const
{
    return withdrawal_of(guarded_, linked_key(key), token, true);
}

void chunk_cache::finish(const std::shared_ptr<guarded>& shared, const std::string& path, std::uint64_t read,
                         std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr error)
{
    std::vector<std::pair<waiter_token, callback>> waiters;
    // Declared outside the locked block, because letting one of these pointers go runs ~holder,
    // which takes the mutex.
    std::vector<std::shared_ptr<const decoded_chunk>> delivered;
    std::shared_ptr<fetch_priority> fetching;
    {
        std::lock_guard lock(shared->mutex);
        auto& s = shared->data;
        auto found = s.entries.find(path);
        // If read 2 was withdrawn and the path requested again, the entry now carries a newer id,
        // so the late answer of read 2 leaves it alone.
        if (found == s.entries.end() || found->second.read != read) {
            // Withdrawn by all its waiters while it ended: nobody takes it,
            // and nothing of it is counted.
            return;
        }
        waiters = std::move(found->second.waiters);
        found->second.waiters.clear();
        fetching = std::move(found->second.fetching);
        found->second.read = 0;
        if (!chunk) {
            s.entries.erase(found);
        } else {
            found->second.chunk = chunk;
            found->second.bytes = chunk->data_bytes();
            s.used += found->second.bytes;
            // The waiters hold it before the budget looks at it.
            for (std::size_t i = 0; i < waiters.size(); ++i) {
                // One holder for each waiter, so the reference count equals the number of waiters
                // and each can let go on its own.
                delivered.push_back(held(shared, path, chunk));
            }
            found->second.released = ++s.clock;
            enforce(s, path);
        }
    }
    if (fetching) {
        fetching->finished();
    }
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        waiters[i].second(chunk ? std::move(delivered[i]) : nullptr, error);
    }
}

// Returns the sample_chunk already held, or makes one with no bytes counted yet. The sample count
// matters just when one is made; later calls get the existing one whatever they pass. The mutex is
// held during make, so make must not call the growth callback itself, which takes the same mutex.
std::shared_ptr<sample_chunk> chunk_cache::sample_chunk_at(const std::shared_ptr<storage::reader>& reader,
                                                           const std::string& path, std::int32_t samples)
{
    const std::string key = partial_key(path);
    std::lock_guard lock(guarded_->mutex);
    auto& s = guarded_->data;
    auto found = s.entries.find(key);
    if (found != s.entries.end()) {
        found->second.released = ++s.clock;
        return found->second.partial;
    }
    // A strong pointer in the callback would close a cycle, from the state through the entry and
    // its sample_chunk back to the state, and keep them all alive.
    std::weak_ptr<guarded> weak = guarded_;
    auto made = sample_chunk::make(reader, path, samples, [weak, key](std::uint64_t added) {
        const auto shared = weak.lock();
        if (!shared) {
            return;
        }
        std::lock_guard grown_lock(shared->mutex);
        auto& st = shared->data;
        const auto entry = st.entries.find(key);
        if (entry == st.entries.end()) {
            return; // dropped already; its bytes go with its last holder
        }
        entry->second.bytes += added;
        entry->second.released = ++st.clock;
        st.used += added;
        // A load keeps the chunk it grew; a release may drop it.
        enforce(st, added != 0 ? key : std::string());
    });
    auto& created = s.entries[key];
    created.partial = made;
    created.released = ++s.clock;
    return made;
}

chunk_cache::waiter_token chunk_cache::request_linked(const std::string& key, const linked_fetch& fetch,
                                                      linked_callback done, std::int32_t priority)
{
    const std::string id = linked_key(key);
    auto fetching = std::make_shared<fetch_priority>(priority);
    waiter_token token = 0;
    std::uint64_t read_id = 0;
    {
        std::unique_lock lock(guarded_->mutex);
        auto& s = guarded_->data;
        auto found = s.entries.find(id);
        if (found != s.entries.end()) {
            if (found->second.has_linked) {
                // Being handed out counts as a use and moves the object to the end of the drop
                // order, since it has no holder whose release would do so.
                found->second.released = ++s.clock;
                // Copied while locked, because another thread may erase the entry once the lock is
                // gone.
                auto bytes = found->second.linked;
                lock.unlock();
                done(std::move(bytes), nullptr);
                return 0;
            }
            token = ++s.tokens;
            found->second.linked_waiters.emplace_back(token, std::move(done));
            if (found->second.fetching) {
                found->second.fetching->raise(priority);
            }
            return token;
        }
        auto& made = s.entries[id];
        token = ++s.tokens;
        read_id = ++s.tokens;
        made.linked_waiters.emplace_back(token, std::move(done));
        made.fetching = fetching;
        made.read = read_id;
    }
    // The fetch's end holds the cache: its waiters are answered even when
    // the dataset has been released meanwhile.
    fetch(fetching, [shared = guarded_, id, read_id](base::read_buffer bytes, std::exception_ptr error) {
        std::vector<std::pair<waiter_token, linked_callback>> waiters;
        std::shared_ptr<fetch_priority> fetching;
        {
            std::lock_guard lock(shared->mutex);
            auto& s = shared->data;
            auto found = s.entries.find(id);
            if (found == s.entries.end() || found->second.read != read_id) {
                return; // withdrawn by all its waiters: nothing is kept
            }
            waiters = std::move(found->second.linked_waiters);
            found->second.linked_waiters.clear();
            fetching = std::move(found->second.fetching);
            found->second.read = 0;
            if (error) {
                s.entries.erase(found);
            } else {
                found->second.linked = bytes;
                found->second.has_linked = true;
                found->second.bytes = bytes.size();
                found->second.released = ++s.clock;
                s.used += bytes.size();
                // The new object is idle at once, so its id is passed to spare it in this pass; a
                // later pass may drop it.
                enforce(s, id);
            }
        }
        if (fetching) {
            fetching->finished();
        }
        for (auto& waiter : waiters) {
            waiter.second(bytes, error);
        }
    });
    return token;
}

void chunk_cache::set_linked_priority(const std::string& key, std::int32_t priority)
{
    std::lock_guard lock(guarded_->mutex);
    const auto found = guarded_->data.entries.find(linked_key(key));
    if (found != guarded_->data.entries.end() && !found->second.has_linked && found->second.fetching) {
        found->second.fetching->set(priority);
    }
}

std::uint64_t chunk_cache::budget() const
{
    std::lock_guard lock(guarded_->mutex);
    return guarded_->data.budget;
}

void chunk_cache::set_budget(std::uint64_t budget)
{
    std::lock_guard lock(guarded_->mutex);
    guarded_->data.budget = budget;
    enforce(guarded_->data, {});
}

std::uint64_t chunk_cache::used_bytes() const
{
    std::lock_guard lock(guarded_->mutex);
    return guarded_->data.used;
}

bool chunk_cache::holds(const std::string& path) const
{
    std::lock_guard lock(guarded_->mutex);
    const auto found = guarded_->data.entries.find(path);
    // An entry still being read has no chunk yet and gives false; sample and linked entries sit
    // under prefixed keys and are not found by their path.
    return found != guarded_->data.entries.end() && found->second.chunk;
}

} // namespace vek
