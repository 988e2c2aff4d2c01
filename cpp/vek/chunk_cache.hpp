#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/read_buffer.hpp"
#include "storage/dispatch/reader.hpp"
#include "vek/chunk_layout.hpp"
#include "vek/fetch_priority.hpp"
#include "vek/sample_chunk.hpp"

namespace vek {

// The chunks of one dataset held in memory, within a byte budget (256 MiB
// by default): whole chunks, chunks read sample by sample and linked
// objects. One storage read serves every request for a chunk that arrives
// while it is being read; when every request waiting for a whole chunk has
// been withdrawn, its read is cancelled. A chunk is in use while a caller holds what a
// request gave it, and idle from the moment the last holder lets go (its
// release). When a load or a release finds the bytes held at or above the
// budget, idle chunks are dropped, released longest ago first, until the
// bytes held are below half the budget or no idle chunk is left; chunks in
// use are never dropped. With a budget of 0 a chunk is dropped as soon as
// it is idle. A failed read or decoding is not kept: the next
// request reads the chunk again. All state is reached under one mutex;
// callbacks run without it, on the thread that completes the read (or the
// caller's, for a chunk already held).
class chunk_cache {
public:
    static constexpr std::uint64_t default_budget = 268435456;
    using callback = std::function<void(std::shared_ptr<const decoded_chunk>, std::exception_ptr)>;
    // Names one request waiting for a whole chunk's read; 0 names none.
    using waiter_token = std::uint64_t;

    explicit chunk_cache(std::uint64_t budget = default_budget);

    // Delivers the decoded chunk at `path`, or `vek::dataset_corrupted`
    // "Failed to load chunk." when it cannot be read or decoded. The chunk
    // is in use while the pointer delivered (or a copy of it) is held. The
    // read goes at `priority`; a request that joins a read under way with a
    // higher priority moves that read to it. Returns the token of the
    // request while it waits for the read (0 when answered within the call).
    waiter_token request(const std::shared_ptr<storage::reader>& reader, const std::string& path,
                         const chunk_properties& properties, callback done,
                         std::int32_t priority = storage::fetch_options::no_preference);
    // Withdraws the waiting request `token` of `path`: its callback is never
    // called. When no request is left waiting, the storage read under way is
    // cancelled and forgotten, so that the next request reads the chunk
    // anew. A request already answered, or unknown, changes nothing.
    void withdraw(const std::string& path, waiter_token token);
    // What withdraws the request when its last copy goes (see `withdraw`);
    // empty for token 0. It does not keep the cache alive.
    std::shared_ptr<void> withdrawal(const std::string& path, waiter_token token) const;
    // Gives `priority` to the whole read of `path` under way, if there is
    // one; nothing else is started.
    void set_read_priority(const std::string& path, std::int32_t priority);

    // The chunk at `path` read sample by sample, made on first use. The bytes
    // of its fetched ranges count against the same budget; it is in use while
    // a request holds a reference on it or its reads are under way. Once
    // dropped, the next call makes a new one (a holder keeps the old one).
    std::shared_ptr<sample_chunk> sample_chunk_at(const std::shared_ptr<storage::reader>& reader,
                                                  const std::string& path, std::int32_t samples);

    using linked_callback = std::function<void(base::read_buffer, std::exception_ptr)>;
    // Fetches a linked object at the priority it is given, telling it of the
    // reads it starts, and calls the callback once.
    using linked_fetch = std::function<void(std::shared_ptr<fetch_priority>, linked_callback)>;
    // The linked object cached under `key`, fetched by `fetch` (called on
    // this thread, without the cache's lock) once for every request that
    // arrives meanwhile; a request that joins the fetch with a higher
    // priority moves its read to it. Its bytes count against the budget; a
    // failed fetch is not kept, so the next request fetches again. Returns
    // the request's token while it waits (0 when answered within the call).
    waiter_token request_linked(const std::string& key, const linked_fetch& fetch, linked_callback done,
                                std::int32_t priority = storage::fetch_options::no_preference);
    // As `withdrawal`, for a request of the linked object under `key`: the
    // last one withdrawn cancels the object's fetch.
    std::shared_ptr<void> linked_withdrawal(const std::string& key, waiter_token token) const;
    // Gives `priority` to the fetch of the linked object under `key` under
    // way, if there is one.
    void set_linked_priority(const std::string& key, std::int32_t priority);

    // The byte budget, and its replacement: a smaller budget drops idle
    // chunks at once as a load at the budget would; a budget of 0 drops
    // every idle chunk. Chunks in use stay until they are released.
    std::uint64_t budget() const;
    void set_budget(std::uint64_t budget);

    std::uint64_t used_bytes() const;
    bool holds(const std::string& path) const;

private:
    struct entry {
        std::shared_ptr<const decoded_chunk> chunk; // empty while loading
        std::vector<std::pair<waiter_token, callback>> waiters;
        // The whole read or linked fetch under way (0 when none): an answer
        // of another one, cancelled or replaced, is not this entry's.
        std::uint64_t read = 0;
        std::uint32_t references = 0;          // holders of a whole chunk
        std::shared_ptr<sample_chunk> partial; // set for a chunk read sample by sample
        bool has_linked = false;               // a linked object is held
        base::read_buffer linked;
        std::vector<std::pair<waiter_token, linked_callback>> linked_waiters;
        // While a whole chunk or a linked object is being read.
        std::shared_ptr<fetch_priority> fetching;
        std::uint64_t bytes = 0;
        std::uint64_t released = 0; // the order of its last release (or use)
    };
    struct state {
        std::uint64_t budget;
        std::uint64_t used = 0;
        std::uint64_t clock = 0;  // counts releases, so that they are ordered
        std::uint64_t tokens = 0; // names waiters and whole reads
        std::unordered_map<std::string, entry> entries;
    };
    // Shared with read continuations and with the holders of chunks, which
    // may outlive a request's caller and the cache.
    struct guarded {
        std::mutex mutex;
        state data;
    };

    static bool idle(const entry& e) noexcept;
    // With the lock held: drops idle chunks as the budget says, never `keep`.
    static void enforce(state& s, const std::string& keep);
    static void finish(const std::shared_ptr<guarded>& shared, const std::string& path, std::uint64_t read,
                       std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr error);
    // Withdraws waiter `token` of the entry under `id` (its linked waiters
    // when `linked`); the last one cancels the read and forgets the entry.
    static void withdraw_from(const std::shared_ptr<guarded>& shared, const std::string& id, waiter_token token,
                              bool linked);
    static std::shared_ptr<void> withdrawal_of(const std::shared_ptr<guarded>& shared, std::string id,
                                               waiter_token token, bool linked);
    // A holder's pointer to the chunk: the chunk is released when the last
    // copy is gone.
    static std::shared_ptr<const decoded_chunk> held(const std::shared_ptr<guarded>& shared, const std::string& path,
                                                     const std::shared_ptr<const decoded_chunk>& chunk);

    std::shared_ptr<guarded> guarded_;
};

} // namespace vek
