#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "async/promise.hpp"
#include "base/read_buffer.hpp"
#include "chunk_format/full_chunk.hpp"
#include "chunk_format/waiter_table.hpp"

namespace chunk_format::impl {

class partial_chunk_data;

// The range requests in flight for the pieces of one partial chunk: one
// storage read per piece however many callers ask, cancelled when its last
// waiter goes away. A member of its chunk, reached through a shared pointer
// that aliases (and so keeps alive) the chunk.
class piece_requests {
public:
    using range_key = std::pair<std::uint32_t, int>;

    // Completes when the piece holding sample i of `data` is stored in it
    // (or has failed). `self` aliases this object and owns its chunk; the
    // read counts its bytes into `loaded_bytes` when that is not null.
    // chunk_corrupted for an index outside the chunk.
    static async::promise<void> request(const std::shared_ptr<piece_requests>& self,
                                        std::shared_ptr<const partial_chunk_data> data, std::uint64_t i,
                                        const chunk_location& location,
                                        std::shared_ptr<std::atomic<std::uint64_t>> loaded_bytes,
                                        std::int32_t priority);
    // Cancels every read still in flight; their waiters are not completed.
    void cancel_all();

    // Used by the waiters' handles.
    void release_waiter(range_key key, const waiter_state* state);
    void raise_priority(range_key key, std::int32_t priority);

private:
    struct range_request {
        waiter_table waiters;
        std::shared_ptr<async::promise<base::read_buffer>> read;
        bool abandoned = false;
    };

    void finish(const partial_chunk_data& data, std::uint32_t first, const std::shared_ptr<range_request>& request,
                const std::shared_ptr<std::atomic<std::uint64_t>>& loaded_bytes,
                async::result<base::read_buffer>&& outcome);

    chunk_lock lock_;
    std::map<std::uint32_t, std::shared_ptr<range_request>> pending_;
};

} // namespace chunk_format::impl
