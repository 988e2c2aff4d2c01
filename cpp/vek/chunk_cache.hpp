#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/reader.hpp"
#include "vek/chunk_layout.hpp"
#include "vek/sample_chunk.hpp"

namespace vek {

// The whole chunks of one dataset held in memory, within a byte budget
// (256 MiB by default). One storage read serves every request for a chunk
// that arrives while it is being read. Once the budget is exceeded the
// chunks used least recently are dropped; a caller that still holds one keeps
// its bytes alive. A failed read or decoding is not kept: the next request
// reads the chunk again. All state is reached under one mutex; callbacks run
// without it, on the thread that completes the read (or the caller's, for a
// chunk already held).
class chunk_cache {
public:
    static constexpr std::uint64_t default_budget = 268435456;
    using callback = std::function<void(std::shared_ptr<const decoded_chunk>, std::exception_ptr)>;

    explicit chunk_cache(std::uint64_t budget = default_budget);

    // Delivers the decoded chunk at `path`, or `vek::dataset_corrupted`
    // "Failed to load chunk." when it cannot be read or decoded.
    void request(const std::shared_ptr<storage::reader>& reader, const std::string& path,
                 const chunk_properties& properties, callback done);

    // The chunk at `path` read sample by sample, made on first use. The bytes
    // of its fetched ranges count against the same budget; once dropped, the
    // next call makes a new one (a holder keeps the old one alive).
    std::shared_ptr<sample_chunk> sample_chunk_at(const std::shared_ptr<storage::reader>& reader,
                                                  const std::string& path, std::int32_t samples);

    using linked_callback = std::function<void(base::read_buffer, std::exception_ptr)>;
    using linked_fetch = std::function<void(linked_callback)>;
    // The linked object cached under `key`, fetched by `fetch` (called on
    // this thread, without the cache's lock) once for every request that
    // arrives meanwhile. Its bytes count against the budget; a failed fetch
    // is not kept, so the next request fetches again.
    void request_linked(const std::string& key, const linked_fetch& fetch, linked_callback done);

    std::uint64_t used_bytes() const;
    bool holds(const std::string& path) const;

private:
    struct entry {
        std::shared_ptr<const decoded_chunk> chunk; // empty while loading
        std::shared_ptr<sample_chunk> partial;      // set for a chunk read sample by sample
        bool has_linked = false;                     // a linked object is held
        base::read_buffer linked;
        std::vector<linked_callback> linked_waiters;
        std::vector<callback> waiters;
        std::list<std::string>::iterator recency;
        std::uint64_t bytes = 0;
    };
    struct state {
        std::uint64_t budget;
        std::uint64_t used = 0;
        std::unordered_map<std::string, entry> entries;
        std::list<std::string> recency; // most recent first
    };

    // Drops the least recently used chunks over the budget, never `keep` and
    // never one still being read.
    static void enforce(state& s, const std::string& keep);
    static void finish(const std::shared_ptr<state>& shared, std::mutex& mutex, const std::string& path,
                       std::shared_ptr<const decoded_chunk> chunk, std::exception_ptr error);

    // Shared with read continuations, which may outlive a request's caller.
    struct guarded {
        std::mutex mutex;
        std::shared_ptr<state> data;
    };
    std::shared_ptr<guarded> guarded_;
};

} // namespace vek
